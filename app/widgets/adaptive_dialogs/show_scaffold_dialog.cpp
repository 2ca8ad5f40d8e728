/*
 * Puts the content into a new window whose size comes from the app window's size, read once when
 * the dialog is built. Wide windows size both kinds alike; on narrow ones a page fills the window
 * and a sheet scrolls.
 */
#include "app/widgets/adaptive_dialogs/show_scaffold_dialog.hpp"

#include <gtkmm/scrolledwindow.h>

#include <algorithm>

#include "app/config/themes.hpp"
#include "engine/view_context.hpp"

namespace tandrel::app::detail {

std::unique_ptr<Gtk::Window> makeAdaptiveWindow(Gtk::Widget& context, Gtk::Widget& content, SheetKind kind) {
  auto window = std::make_unique<Gtk::Window>();
  window->get_style_context()->add_class(kind == SheetKind::scaffold ? "scaffold-dialog" : "bottom-sheet");
  int width = 0;
  int height = 0;
  // The app's window, also for a sheet opened from inside another dialog.
  if (auto* parent = engine::rootWindow(context)) parent->get_size(width, height);
  if (QuorvelThemes::isColumnMode(width)) {
    // A wide window of 1000 by 700 gives 480 by 668.
    window->set_default_size(std::min(480, width - 32), std::min(720, height - 32));
    window->add(content);
  } else if (kind == SheetKind::scaffold) {
    window->set_default_size(width, height);
    window->add(content);
  } else {
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->set_propagate_natural_height(true);
    // A height of 500 caps the sheet at 468, a height of 900 at 600; shorter content keeps its
    // natural height.
    scroll->set_max_content_height(std::min(height - 32, 600));
    scroll->add(content);
    window->set_default_size(width, -1);
    window->add(*scroll);
  }
  window->show_all();
  return window;
}

}  // namespace tandrel::app::detail
