#pragma once

// The bar at the top of the chat list: the search field, whose hint tells
// the sync status until the account is in sync, with a progress circle, the
// search or close button before it, and after it the account chooser, or
// the directory server while searching.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/spinner.h>

#include "app/pages/chat_list/chat_list_controller.hpp"
#include "app/pages/chat_list/client_chooser_button.hpp"
#include "app/widgets/decorated_entry.hpp"

namespace tandrel::app {

class ChatListHeader : public Gtk::Box {
 public:
  static constexpr int kHeight = 56;
  // Above and below it.
  static constexpr int kMargin = 8;

  ChatListHeader(ChatListController& controller, std::shared_ptr<const l10n::L10n> l10n);

  // From the controller's state.
  void update(bool columnMode);

  Gtk::Entry& field() { return *field_; }
  Gtk::Button& searchButton() { return *search_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& serverButton() { return *server_; }
  ClientChooserButton& chooser() { return *chooser_; }

 private:
  ChatListController& controller_;
  std::shared_ptr<const l10n::L10n> l10n_;
  Gtk::Spinner* syncing_;
  Gtk::Button* search_;
  Gtk::Button* cancel_;
  Gtk::Button* navrail_;
  DecoratedEntry* field_;
  Gtk::Spinner* searching_;
  Gtk::Button* server_;
  ClientChooserButton* chooser_;
  // Set while the field's text is set from the controller.
  bool updating_ = false;
};

}  // namespace tandrel::app
