#include "app/widgets/layouts/layout_mode_builder.hpp"

#include <glibmm/main.h>

#include <algorithm>

#include "app/config/themes.hpp"

namespace tandrel::app {

LayoutMode layoutModeFor(double width) {
  if (QuorvelThemes::isThreeColumnMode(width)) return LayoutMode::threeColumn;
  if (QuorvelThemes::isColumnMode(width)) return LayoutMode::column;
  return LayoutMode::oneColumn;
}

LayoutModeBuilder::LayoutModeBuilder(std::vector<Gtk::Widget*> parts, Arrange arrange)
    : arrange_(std::move(arrange)) {
  for (auto* part : parts) {
    // Ours while no arrangement holds it.
    parts_.push_back(GTK_WIDGET(g_object_ref_sink(part->gobj())));
    // Shown once; showing an arrangement later leaves what they hid since.
    part->show_all();
  }
  rearrange();
}

LayoutModeBuilder::~LayoutModeBuilder() {
  for (GtkWidget* part : parts_) {
    // A part no arrangement holds ends with the builder.
    if (!gtk_widget_get_parent(part)) gtk_widget_destroy(part);
    g_object_unref(part);
  }
}

void LayoutModeBuilder::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // The content of a wider mode must not hold the window wide.
  Gtk::Bin::get_preferred_width_vfunc(minimum, natural);
  minimum = 0;
}

void LayoutModeBuilder::on_size_allocate(Gtk::Allocation& allocation) {
  const LayoutMode mode = layoutModeFor(allocation.get_width());
  if (mode != mode_) {
    mode_ = mode;
    // Not inside the allocation: moved widgets ask for another one.
    if (!pending_) {
      pending_ = true;
      Glib::signal_idle().connect_once(sigc::track_obj(
          [this] {
            pending_ = false;
            rearrange();
          },
          *this));
    }
  }
  Gtk::Bin::on_size_allocate(allocation);
}

void LayoutModeBuilder::showArrangement(GtkWidget* widget) {
  // As show_all would, but not into the parts.
  if (gtk_widget_get_no_show_all(widget)) return;
  gtk_widget_show(widget);
  if (std::find(parts_.begin(), parts_.end(), widget) != parts_.end() || !GTK_IS_CONTAINER(widget)) return;
  gtk_container_foreach(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer self) { static_cast<LayoutModeBuilder*>(self)->showArrangement(child); }, this);
}

void LayoutModeBuilder::rearrange() {
  // The focus goes back where it was once its part is placed again; focus
  // in the old containers goes with them.
  GtkWidget* focus = nullptr;
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(gobj())); GTK_IS_WINDOW(top)) {
    focus = gtk_window_get_focus(GTK_WINDOW(top));
  }
  bool focusInPart = false;
  for (GtkWidget* part : parts_) {
    if (focus && (focus == part || gtk_widget_is_ancestor(focus, part))) focusInPart = true;
  }
  if (!focusInPart) focus = nullptr;
  for (GtkWidget* part : parts_) {
    if (GtkWidget* parent = gtk_widget_get_parent(part)) gtk_container_remove(GTK_CONTAINER(parent), part);
  }
  // Only the old containers go; the parts are held by us.
  if (auto* old = get_child()) gtk_widget_destroy(old->gobj());
  if (auto* content = arrange_(mode_)) {
    add(*content);
    showArrangement(content->gobj());
  }
  if (focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(gobj()))) gtk_widget_grab_focus(focus);
  arranged_.emit();
}

}  // namespace tandrel::app
