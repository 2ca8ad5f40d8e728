/*
 * Shows the active account's avatar as a round button and opens a popover of accounts and actions
 * from it. update() refreshes the avatar when the controller reports a different face. The menu is
 * not kept current while closed: each opening calls fillMenu(), which replaces entries_ and builds
 * the widgets from it. Their click handlers hold indices into entries_, so the list and the
 * widgets must be replaced together. A chosen entry goes back to the controller, either through
 * choose() or, for the edit button, as a request to edit bundles.
 */
#include "app/pages/chat_list/client_chooser_button.hpp"

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include "app/widgets/adaptive_dialogs/show_anchored_menu.hpp"
#include "app/widgets/avatar.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

namespace {

std::optional<matrix::Uri> uriOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return matrix::Uri::parse(*text);
}

}  // namespace

ClientChooserButton::ClientChooserButton(ChatListController& controller, std::shared_ptr<const l10n::L10n> l10n)
    : controller_(controller),
      l10n_(std::move(l10n)),
      face_(Gtk::make_managed<Avatar>(AvatarOptions{.size = kAvatarSize})),
      column_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL)) {
  set_name("accounts_and_settings_buttons");
  // The button holds just a picture, so the tooltip and the accessible name are what tell its
  // purpose.
  const auto name = std::string(l10n_->accountsAndSettings());
  set_tooltip_text(name);
  get_accessible()->set_name(name);
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("circular");
  get_style_context()->add_class("client-chooser");
  set_valign(Gtk::ALIGN_CENTER);
  add(*face_);
  face_->show();

  popover_.get_style_context()->add_class("menu");
  column_->set_margin_top(6);
  column_->set_margin_bottom(6);
  column_->set_size_request(240, -1);
  popover_.add(*column_);
  column_->show();
  set_popover(popover_);
  // The entries as they are when the menu opens.
  signal_toggled().connect([this] {
    // toggled is emitted on closing as well, when there is nothing to fill.
    if (get_active()) fillMenu();
  });
}

void ClientChooserButton::update() {
  auto face = controller_.activeAccountFace();
  // An unchanged face returns early, so frequent calls do not hand the avatar the same picture
  // again.
  if (face == shown_) return;
  shown_ = face;
  face_->set(AvatarOptions{.mxcContent = uriOf(face.avatarUrl),
                           .name = face.name,
                           .size = kAvatarSize,
                           .client = controller_.client()});
}

void ClientChooserButton::fillMenu() {
  // The old buttons go before entries_ is replaced, since the indices they captured belong to the
  // old list.
  for (auto* child : column_->get_children()) column_->remove(*child);
  entries_ = controller_.accountsMenu();
  using Kind = ClientChooserEntry::Kind;
  Gtk::Widget* first = nullptr;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& entry = entries_[i];
    switch (entry.kind) {
      case Kind::divider:
        column_->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false, 8);
        break;
      case Kind::bundleHeader: {
        auto* header = Gtk::make_managed<Gtk::Label>(entry.label);
        header->set_xalign(0);
        header->set_margin_start(12);
        header->set_margin_top(8);
        header->get_style_context()->add_class("heading");
        column_->pack_start(*header, false, false);
        column_->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false, 2);
        break;
      }
      case Kind::action:
      case Kind::account: {
        auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
        auto* button = Gtk::make_managed<Gtk::Button>();
        button->set_relief(Gtk::RELIEF_NONE);
        button->get_style_context()->add_class("menu-entry");
        button->get_accessible()->set_name(entry.label);
        Gtk::Box* row = nullptr;
        if (entry.kind == Kind::account) {
          // The entry's id becomes the widget name, which lets an account's button be found or
          // styled by it.
          button->set_name(entry.id);
          row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
          row->pack_start(*Gtk::make_managed<Avatar>(AvatarOptions{.mxcContent = uriOf(entry.avatarUrl),
                                                                   .name = entry.label,
                                                                   .size = kAvatarSize,
                                                                   .client = entry.client}),
                          false, false);
          auto* label = Gtk::make_managed<Gtk::Label>(entry.label);
          label->set_xalign(0);
          label->set_ellipsize(Pango::ELLIPSIZE_END);
          row->pack_start(*label, true, true);
        } else {
          row = menuEntryRow({.label = entry.label, .icon = entry.icon});
          row->set_spacing(18);
        }
        // Account lines get a minimum height of 40 to give the avatar room, plain actions 32; the
        // width is left to the column.
        row->set_size_request(-1, entry.kind == Kind::account ? 40 : 32);
        button->add(*row);
        // The index is captured, not the entry: the loop's reference is gone by the time of the
        // click, while entries_ stays as it is until the next fill.
        button->signal_clicked().connect([this, i] { choose(entries_[i]); });
        line->pack_start(*button, true, true);
        if (entry.kind == Kind::account) {
          // Editing the account's bundles beside switching to it.
          auto* edit = Gtk::make_managed<Gtk::Button>();
          edit->set_image_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_BUTTON);
          edit->set_relief(Gtk::RELIEF_NONE);
          edit->set_valign(Gtk::ALIGN_CENTER);
          const auto editName = std::string(l10n_->editBundlesForAccount()) + ": " + entry.label;
          edit->set_tooltip_text(editName);
          edit->get_accessible()->set_name(editName);
          edit->signal_clicked().connect([this, i] {
            // Copied before the popover closes, so the call below does not depend on entries_. An
            // account entry must carry a client, as it is dereferenced here without a check; a
            // client with no user ID passes an empty string.
            const auto chosen = entries_[i];
            popover_.popdown();
            controller_.editBundlesForAccount(chosen.client->userID.value_or(""), chosen.bundle);
          });
          line->pack_start(*edit, false, false);
        }
        column_->pack_start(*line, false, false);
        // Focus goes to the first account or action button, passing over headers, dividers and the
        // edit buttons.
        if (!first) first = button;
        break;
      }
    }
  }
  // Shown before the focus is moved, because a hidden widget cannot usefully take it.
  column_->show_all();
  if (first) first->grab_focus();
}

void ClientChooserButton::choose(const ClientChooserEntry& entry) {
  // Chosen after the menu is down: the choice may take this page away.
  const auto chosen = entry;
  popover_.popdown();
  // track_obj cancels the pending choice if this button is destroyed first, since the callback
  // uses controller_ through it.
  Glib::signal_idle().connect_once(sigc::track_obj([this, chosen] { controller_.clientSelected(chosen); }, *this));
}

}  // namespace tandrel::app
