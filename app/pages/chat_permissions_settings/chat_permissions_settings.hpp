#pragma once

// The permissions page of a room: what level each kind of action needs,
// with a level menu per row for a member who may change them.

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/stack.h>

#include <memory>
#include <string>

#include "app/pages/chat_permissions_settings/chat_permissions_settings_controller.hpp"
#include "app/widgets/list_box_binding.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class ChatPermissionsSettings : public Page<ChatPermissionsSettingsController> {
 public:
  ChatPermissionsSettings(Gtk::Widget& context, std::shared_ptr<matrix::Client> client, std::string roomId);

 private:
  void update() override;
  LazyListBox* section(Gtk::Box& column, const std::string& title, bool divider);

  std::shared_ptr<const l10n::L10n> l10n_;
  Gtk::Stack* stack_ = Gtk::make_managed<Gtk::Stack>();
  std::unique_ptr<ListBoxBinding<PermissionRow>> chat_;
  std::unique_ptr<ListBoxBinding<PermissionRow>> notifications_;
  std::unique_ptr<ListBoxBinding<PermissionRow>> events_;
};

}  // namespace tandrel::app
