#pragma once

// A menu over the element the user tapped, as a popover: entries with
// icons, disabled entries shown but not choosable, destructive ones in the
// error colour, and a header row with a person's avatar. Escape or a click
// outside dismisses it; dropping the future closes it.

#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <cstddef>
#include <optional>

#include "app/widgets/page_dialogs.hpp"

namespace tandrel::app {

async::Future<std::optional<std::size_t>> showAnchoredMenu(Gtk::Widget& tapped, AnchoredMenu menu);

// One entry's face: its icon (a header's avatar) and its label; for menus
// of their own that look like these.
Gtk::Box* menuEntryRow(const MenuEntry& entry, const std::shared_ptr<matrix::Client>& client = nullptr);

}  // namespace tandrel::app
