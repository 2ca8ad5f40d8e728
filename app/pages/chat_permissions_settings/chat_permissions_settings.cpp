#include "app/pages/chat_permissions_settings/chat_permissions_settings.hpp"

#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>

#include "app/widgets/layouts/max_width_body.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {
namespace {

const char* tintOf(std::int64_t level) {
  switch (powerLevelRole(level)) {
    case PowerLevelRole::user: return "level-user";
    case PowerLevelRole::moderator: return "level-moderator";
    case PowerLevelRole::admin:
    case PowerLevelRole::owner: return "level-admin";
  }
  return "level-user";
}

// One permission: its label, and the level menu in a box tinted by role.
class PermissionsListTile : public Gtk::ListBoxRow {
 public:
  PermissionsListTile(const PermissionRow& row, std::shared_ptr<const l10n::L10n> l10n,
                      std::function<void(const PermissionRow&, std::optional<std::int64_t>)> onLevelChanged)
      : l10n_(std::move(l10n)), onLevelChanged_(std::move(onLevelChanged)) {
    set_activatable(false);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    line->set_margin_start(16);
    line->set_margin_end(16);
    line->set_margin_top(8);
    line->set_margin_bottom(8);
    title_->set_xalign(0);
    title_->set_line_wrap(true);
    title_->set_hexpand(true);
    line->pack_start(*title_, true, true);
    tint_->get_style_context()->add_class("permission-level");
    tint_->add(*menu_);
    tint_->set_valign(Gtk::ALIGN_CENTER);
    line->pack_end(*tint_, false, false);
    add(*line);
    menu_->signal_changed().connect([this] {
      if (updating_) return;
      const int index = menu_->get_active_row_number();
      if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return;
      onLevelChanged_(row_, items_[static_cast<std::size_t>(index)].level);
      // The menu shows the level the room has until the sync brings the new one.
      set(row_);
    });
    set(row);
  }

  void set(const PermissionRow& row) {
    row_ = row;
    updating_ = true;
    title_->set_text(row.label);
    menu_->get_accessible()->set_name(row.label);
    items_ = ChatPermissionsSettingsController::menuItems(row.permission, *l10n_);
    menu_->remove_all();
    int selected = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      menu_->append(items_[i].label);
      if (items_[i].level == row.permission) selected = static_cast<int>(i);
    }
    menu_->set_active(selected);
    menu_->set_sensitive(row.canEdit);
    auto style = tint_->get_style_context();
    for (const char* tint : {"level-user", "level-moderator", "level-admin"}) style->remove_class(tint);
    style->add_class(tintOf(row.permission));
    updating_ = false;
  }

 private:
  std::shared_ptr<const l10n::L10n> l10n_;
  std::function<void(const PermissionRow&, std::optional<std::int64_t>)> onLevelChanged_;
  PermissionRow row_;
  std::vector<PermissionMenuItem> items_;
  bool updating_ = false;
  Gtk::Label* title_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Box* tint_ = Gtk::make_managed<Gtk::Box>();
  Gtk::ComboBoxText* menu_ = Gtk::make_managed<Gtk::ComboBoxText>();
};

}  // namespace

ChatPermissionsSettings::ChatPermissionsSettings(Gtk::Widget& context, std::shared_ptr<matrix::Client> client,
                                                 std::string roomId)
    : Page(context, std::make_unique<ChatPermissionsSettingsController>(client, std::move(roomId),
                                                                        l10n::L10n::of(context))),
      l10n_(l10n::L10n::of(context)) {
  setTitle(std::string(l10n_->chatPermissions()));
  controller().signal_snackBar().connect([this](std::string text) { showSnackBar(text); });

  auto* missing = Gtk::make_managed<Gtk::Label>(std::string(l10n_->noRoomsFound()));
  stack_->add(*missing, "missing");

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* info = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  info->set_margin_start(16);
  info->set_margin_end(16);
  info->set_margin_top(12);
  info->set_margin_bottom(12);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon->set_valign(Gtk::ALIGN_START);
  info->pack_start(*icon, false, false);
  auto* description = Gtk::make_managed<Gtk::Label>(std::string(l10n_->chatPermissionsDescription()));
  description->set_line_wrap(true);
  description->set_xalign(0);
  description->set_max_width_chars(1);
  description->set_hexpand(true);
  info->pack_start(*description, true, true);
  column->pack_start(*info, false, false);

  const auto onLevel = [this](const PermissionRow& row, std::optional<std::int64_t> level) {
    controller().editPowerLevel(row.permissionKey, row.permission, level, row.category);
  };
  const auto rows = [this, onLevel]() {
    return ListBoxBinding<PermissionRow>::Rows{
        .create = [this, onLevel](const PermissionRow& row) {
          return Gtk::make_managed<PermissionsListTile>(row, l10n_, onLevel);
        },
        .update = [](Gtk::ListBoxRow& tile, const PermissionRow& row) {
          static_cast<PermissionsListTile&>(tile).set(row);
        }};
  };
  chat_ = std::make_unique<ListBoxBinding<PermissionRow>>(*section(*column, std::string(l10n_->chatPermissions()), true),
                                                          controller().chatRows(), rows());
  notifications_ = std::make_unique<ListBoxBinding<PermissionRow>>(
      *section(*column, std::string(l10n_->notifications()), true), controller().notificationRows(), rows());
  events_ = std::make_unique<ListBoxBinding<PermissionRow>>(
      *section(*column, std::string(l10n_->configureChat()), true), controller().eventRows(), rows());
  stack_->add(*Gtk::make_managed<MaxWidthBody>(column), "body");
  add(*stack_);
  stack_->show_all();
  update();
}

LazyListBox* ChatPermissionsSettings::section(Gtk::Box& column, const std::string& title, bool divider) {
  if (divider) column.pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);
  auto* header = Gtk::make_managed<Gtk::Label>(title);
  header->set_xalign(0);
  header->set_margin_start(16);
  header->set_margin_top(16);
  header->set_margin_bottom(4);
  header->get_style_context()->add_class("section-heading");
  column.pack_start(*header, false, false);
  auto* list = Gtk::make_managed<LazyListBox>();
  list->setSelectionMode(Gtk::SELECTION_NONE);
  list->get_style_context()->add_class("permission-list");
  list->get_accessible()->set_name(title);
  column.pack_start(*list, false, false);
  return list;
}

void ChatPermissionsSettings::update() { stack_->set_visible_child(controller().hasRoom() ? "body" : "missing"); }

}  // namespace tandrel::app
