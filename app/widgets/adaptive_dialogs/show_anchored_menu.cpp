/*
 * Opens a popover of entries and returns a future for the chosen index, or for nothing if the menu
 * closes without a choice. One MenuState holds the completer and the popover; a click, the popover
 * closing and a dropped future all end in its finish(). Those callbacks hold the state weakly, and
 * a slot on the popover itself keeps it alive after showAnchoredMenu() returns. finish() ends that
 * cycle by having the popover deleted.
 */
#include "app/widgets/adaptive_dialogs/show_anchored_menu.hpp"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>
#include <gtkmm/separator.h>
#include <gtkmm/window.h>

#include <memory>

#include "app/utils/popup_position.hpp"
#include "app/widgets/avatar.hpp"

namespace tandrel::app {
namespace {

struct MenuState {
  async::Completer<std::optional<std::size_t>> completer;
  std::unique_ptr<Gtk::Popover> popover;

  // Can run more than once for a menu: popdown() leads to the closed signal, which calls it again
  // with no index. The first answer counts, so the completer must be completed before popdown().
  void finish(std::optional<std::size_t> index) {
    if (!completer.isCompleted()) completer.complete(index);
    if (!popover) return;
    popover->popdown();
    // Freed once the main loop is idle: this may run inside its own handler.
    auto* gone = popover.release();
    // The idle callback now owns the popover. Deleting it drops the slot that holds this state,
    // whose own pointer is already null, so nothing is freed twice.
    Glib::signal_idle().connect_once([gone] { delete gone; });
  }
};

}  // namespace

Gtk::Box* menuEntryRow(const MenuEntry& entry, const std::shared_ptr<matrix::Client>& client) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  // A header shows its avatar even if it also names an icon.
  if (entry.isHeader) {
    auto* avatar = Gtk::make_managed<Avatar>(AvatarOptions{
        .mxcContent = entry.avatarUrl ? std::optional(matrix::Uri::parse(*entry.avatarUrl)) : std::nullopt,
        .name = entry.label,
        .size = 30,
        .client = client});
    row->pack_start(*avatar, false, false);
  } else if (entry.icon) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(*entry.icon, Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, false, false);
  }
  auto* label = Gtk::make_managed<Gtk::Label>(entry.label);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  if (entry.isHeader) {
    // Keeps a long name from widening the menu; the label fills the width it is given and
    // ellipsizes the rest.
    label->set_max_width_chars(1);
    label->set_size_request(-1, -1);
    label->set_hexpand(true);
    label->get_style_context()->add_class("heading");
  }
  row->pack_start(*label, true, true);
  if (entry.isDestructive) row->get_style_context()->add_class("error");
  return row;
}

async::Future<std::optional<std::size_t>> showAnchoredMenu(Gtk::Widget& tapped, AnchoredMenu menu) {
  auto state = std::make_shared<MenuState>();
  auto result = state->completer.future();
  std::weak_ptr<MenuState> weak = state;
  Gtk::Widget* overlay = tapped.get_toplevel();
  // The anchor and the width below are both measured against this widget. It stays the toplevel
  // when that is no window or has no child.
  if (auto* window = dynamic_cast<Gtk::Window*>(overlay); window && window->get_child()) overlay = window->get_child();

  state->popover = std::make_unique<Gtk::Popover>(*overlay);
  auto& popover = *state->popover;
  popover.get_style_context()->add_class("menu");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->set_margin_top(6);
  column->set_margin_bottom(6);
  for (std::size_t i = 0; i < menu.entries.size(); ++i) {
    const auto& entry = menu.entries[i];
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_relief(Gtk::RELIEF_NONE);
    button->get_style_context()->add_class("menu-entry");
    button->add(*menuEntryRow(entry, menu.client));
    button->set_sensitive(entry.enabled);
    button->set_tooltip_text(entry.label);
    button->get_accessible()->set_name(entry.label);
    // The index is the position in menu.entries, counting headers and disabled entries but not
    // separators, so the caller can look the choice up directly.
    button->signal_clicked().connect([weak, i] {
      if (auto s = weak.lock()) s->finish(i);
    });
    column->pack_start(*button, false, false);
    if (entry.isHeader && i + 1 < menu.entries.size()) {
      column->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false, 4);
    }
  }
  column->show_all();
  popover.add(*column);
  popover.set_size_request(200, -1);

  // The anchor's top edge: the menu opens over the element, starting 65
  // pixels above it.
  const auto anchor = menuAnchorOver(positionFromView(tapped, *overlay));
  // With an overlay 800 wide, left 100 and right 500 give 200. The lower bound of 1 keeps the
  // rectangle valid when the two insets meet or overlap.
  const int width = std::max(1, overlay->get_allocated_width() - anchor.left - anchor.right);
  popover.set_pointing_to({anchor.left, std::max(0, anchor.top), width, 1});
  // The target is one pixel high, so a menu below it covers the tapped element instead of starting
  // under it.
  popover.set_position(Gtk::POS_BOTTOM);
  popover.signal_closed().connect([weak] {
    if (auto s = weak.lock()) s->finish(std::nullopt);
  });
  // The state lives until the menu closes.
  state->completer.onDropped([weak] {
    if (auto s = weak.lock()) s->finish(std::nullopt);
  });
  // The empty slot exists for its capture, the one strong reference left after this function
  // returns. Without it the state would die at once and take the popover along.
  popover.signal_hide().connect([state] {});
  popover.popup();
  // Focus on the first entry that can be chosen.
  for (auto* child : column->get_children()) {
    // Passes over separators and disabled entries; an enabled header is a button too and can take
    // the focus.
    if (child->get_sensitive() && dynamic_cast<Gtk::Button*>(child)) {
      child->grab_focus();
      break;
    }
  }
  return result;
}

}  // namespace tandrel::app
