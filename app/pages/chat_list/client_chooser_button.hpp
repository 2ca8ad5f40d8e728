#pragma once

// The account chooser at the end of the chat list's search field: the
// active account's avatar, opening a menu of the page's actions, the
// signed-in accounts by bundle (each with a button that edits its bundles)
// and adding an account. What an entry does is the controller's.

#include <gtkmm/box.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>

#include <memory>
#include <vector>

#include "app/pages/chat_list/chat_list_controller.hpp"

namespace tandrel::app {

class Avatar;

class ClientChooserButton : public Gtk::MenuButton {
 public:
  static constexpr int kAvatarSize = 32;

  ClientChooserButton(ChatListController& controller, std::shared_ptr<const l10n::L10n> l10n);

  // The face from the controller's active account.
  void update();
  // The menu's entries as last opened; the buttons by entry.
  const std::vector<ClientChooserEntry>& entries() const { return entries_; }
  Gtk::Box& menuColumn() { return *column_; }

 private:
  void fillMenu();
  void choose(const ClientChooserEntry& entry);

  ChatListController& controller_;
  std::shared_ptr<const l10n::L10n> l10n_;
  Avatar* face_;
  Gtk::Popover popover_;
  Gtk::Box* column_;
  std::vector<ClientChooserEntry> entries_;
  AccountFace shown_;
};

}  // namespace tandrel::app
