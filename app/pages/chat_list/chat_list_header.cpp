/*
 * Builds the chat list's top bar once and afterwards only shows, hides and relabels its parts.
 * Clicks and typed text go straight to the controller; nothing is decided or stored here. update()
 * takes the way back: it reads the controller's state and brings every child in line with it, so
 * it has to run after a change for the bar to show it. The controller is held by reference and
 * must outlive the header.
 */
#include "app/pages/chat_list/chat_list_header.hpp"

#include <atkmm/object.h>
#include <gtkmm/window.h>

#include "app/config/setting_keys.hpp"
#include "app/utils/sync_status_localization.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

namespace {

// A button with only an icon, so the name serves both as tooltip and for screen readers. It is
// kept out of show_all(), which leaves its visibility to update().
Gtk::Button* iconButton(const char* icon, const std::string& name) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_tooltip_text(name);
  button->get_accessible()->set_name(name);
  button->set_no_show_all(true);
  return button;
}

}  // namespace

// The initialisers read l10n_, not the parameter, which is empty after the move. This relies on
// l10n_ being declared before the widgets that use its texts.
ChatListHeader::ChatListHeader(ChatListController& controller, std::shared_ptr<const l10n::L10n> l10n)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4),
      controller_(controller),
      l10n_(std::move(l10n)),
      syncing_(Gtk::make_managed<Gtk::Spinner>()),
      search_(iconButton("system-search-symbolic", std::string(l10n_->search()))),
      cancel_(iconButton("window-close-symbolic", std::string(l10n_->cancel()))),
      navrail_(iconButton("open-menu-symbolic", std::string(l10n_->displayNavigationRail()))),
      field_(Gtk::make_managed<DecoratedEntry>("edit-find-symbolic")),
      searching_(Gtk::make_managed<Gtk::Spinner>()),
      server_(Gtk::make_managed<Gtk::Button>()),
      chooser_(Gtk::make_managed<ClientChooserButton>(controller, l10n_)) {
  get_style_context()->add_class("chat-list-header");
  set_size_request(-1, kHeight);
  set_margin_start(12);
  set_margin_end(12);
  set_margin_top(kMargin);
  set_margin_bottom(kMargin);
  syncing_->set_size_request(8, 8);
  syncing_->set_no_show_all(true);
  searching_->set_size_request(24, 24);
  searching_->set_no_show_all(true);
  server_->set_image_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_MENU);
  server_->set_always_show_image(true);
  server_->set_relief(Gtk::RELIEF_NONE);
  server_->set_no_show_all(true);
  server_->get_style_context()->add_class("chip");
  field_->set_hexpand(true);
  field_->get_style_context()->add_class("chat-list-search");
  field_->get_accessible()->set_name(std::string(l10n_->search()));
  pack_start(*syncing_, false, false);
  pack_start(*search_, false, false);
  pack_start(*cancel_, false, false);
  pack_start(*navrail_, false, false);
  pack_start(*field_, true, true);
  pack_start(*searching_, false, false);
  pack_start(*server_, false, false);
  pack_start(*chooser_, false, false);
  chooser_->set_no_show_all(true);

  search_->signal_clicked().connect([this] { controller_.startSearch(); });
  cancel_->signal_clicked().connect([this] { controller_.cancelSearch(); });
  navrail_->signal_clicked().connect([this] { controller_.openNavrail(); });
  server_->signal_clicked().connect([this] { controller_.setServer(); });
  // set_text() in update() emits this signal too; without the flag the controller's own text would
  // come back to it as if the user had typed it.
  field_->signal_changed().connect([this] {
    if (!updating_) controller_.onSearchEnter(field_->get_text());
  });
  // The controller's signal may outlive this widget; tracking the header drops the connection when
  // it is destroyed.
  controller_.signal_searchFocus().connect(sigc::track_obj(
      [this](bool focus) {
        // Giving up focus touches the window only while the field holds it, so focus that has
        // already moved elsewhere stays there.
        if (focus) {
          field_->grab_focus();
        } else if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && field_->has_focus()) {
          window->unset_focus();
        }
      },
      *this));
}

void ChatListHeader::update(bool columnMode) {
  const bool ready = controller_.syncReady();
  const auto status = controller_.syncStatus();
  // Set only when it changed: each is laid out again when set, and the
  // header follows every change of the page.
  const auto placeholder = ready ? std::string(l10n_->searchChatsRooms()) : calcLocalizedString(status, *l10n_);
  if (field_->get_placeholder_text() != placeholder) field_->set_placeholder_text(placeholder);
  // Until the account is ready the spinner stands alone at the start of the bar. Once ready,
  // exactly one of the close, search and navigation buttons takes its place.
  syncing_->set_visible(!ready);
  ready ? syncing_->stop() : syncing_->start();
  const bool search = controller_.searchMode();
  cancel_->set_visible(ready && search);
  // The search button shows in column mode, or when the rail is switched off and the client has no
  // space. Otherwise the button that opens the navigation takes that place.
  const bool plainSearch = columnMode || (!AppSettings::displayNavigationRail.value() && !controller_.hasSpaces());
  search_->set_visible(ready && !search && plainSearch);
  navrail_->set_visible(ready && !search && !plainSearch);
  // While searching, the spinner and the server button share one place: exactly one of them is
  // visible.
  searching_->set_visible(search && controller_.searching());
  controller_.searching() ? searching_->start() : searching_->stop();
  server_->set_visible(search && !controller_.searching());
  // Without a chosen server the button names the account's own homeserver, or nothing when there
  // is no client or homeserver.
  const auto host = controller_.client() && controller_.client()->homeserver ? controller_.client()->homeserver->host()
                                                                             : std::string();
  // A button given a label makes its label widget anew.
  const auto server = controller_.searchServer().value_or(host);
  if (server_->get_label() != server) server_->set_label(server);
  chooser_->set_visible(!search);
  // Hidden while searching, the chooser is not kept current; the first update after the search
  // refreshes it.
  if (!search) chooser_->update();
  // After ordinary typing both texts agree and the field is left alone, since setting it would
  // move the cursor. They differ when the controller changed the text itself.
  if (field_->get_text() != controller_.searchText()) {
    updating_ = true;
    field_->set_text(controller_.searchText());
    updating_ = false;
  }
}

}  // namespace tandrel::app
