#include "app/widgets/layouts/layout_mode_builder.hpp"

#include <glibmm/main.h>

#include "app/config/themes.hpp"

namespace tandrel::app {

LayoutMode layoutModeFor(double width) {
  if (QuorvelThemes::isThreeColumnMode(width)) return LayoutMode::threeColumn;
  if (QuorvelThemes::isColumnMode(width)) return LayoutMode::column;
  return LayoutMode::oneColumn;
}

LayoutModeBuilder::LayoutModeBuilder(Builder builder) : builder_(std::move(builder)) { rebuild(); }

void LayoutModeBuilder::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // The content of a wider mode must not hold the window wide.
  Gtk::Bin::get_preferred_width_vfunc(minimum, natural);
  minimum = 0;
}

void LayoutModeBuilder::on_size_allocate(Gtk::Allocation& allocation) {
  const LayoutMode mode = layoutModeFor(allocation.get_width());
  if (mode != mode_) {
    mode_ = mode;
    // Not inside the allocation: new content asks for another one.
    if (!pending_) {
      pending_ = true;
      Glib::signal_idle().connect_once(sigc::track_obj(
          [this] {
            pending_ = false;
            rebuild();
          },
          *this));
    }
  }
  Gtk::Bin::on_size_allocate(allocation);
}

void LayoutModeBuilder::rebuild() {
  // Destroyed, not only removed: gtkmm keeps a removed child alive.
  if (auto* old = get_child()) gtk_widget_destroy(old->gobj());
  if (auto* content = builder_(mode_)) {
    add(*content);
    content->show_all();
  }
}

}  // namespace tandrel::app
