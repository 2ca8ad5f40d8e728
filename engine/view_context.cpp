/*
 * Defines a single way up from a widget, past the points where the parent chain ends, and two
 * window searches that follow it. A link kept as object data on a widget leads to the one it
 * continues from.
 */
#include "engine/view_context.hpp"

namespace tandrel::engine {
namespace {

struct Link {
  GWeakRef from;
};

GQuark linkQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-context-parent");
  return quark;
}

}  // namespace

GtkWidget* contextParent(GtkWidget* widget) {
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) return parent;
  if (auto* link = static_cast<Link*>(g_object_get_qdata(G_OBJECT(widget), linkQuark()))) {
    // Yields a strong reference, or null once the widget is gone; then the search goes on to the
    // transient owner.
    if (gpointer from = g_weak_ref_get(&link->from)) {
      // Only walked through at once on the main loop: the widget outlives the walk.
      g_object_unref(from);
      return GTK_WIDGET(from);
    }
  }
  if (GTK_IS_WINDOW(widget)) {
    if (GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(widget))) return GTK_WIDGET(owner);
  }
  return nullptr;
}

void setContextParent(Gtk::Widget& widget, Gtk::Widget& from) {
  auto* link = new Link;
  g_weak_ref_init(&link->from, from.gobj());
  // GObject runs this callback when the link is replaced and when the widget is finalised, so the
  // link needs no other owner.
  g_object_set_qdata_full(G_OBJECT(widget.gobj()), linkQuark(), link, [](gpointer data) {
    auto* old = static_cast<Link*>(data);
    g_weak_ref_clear(&old->from);
    delete old;
  });
}

Gtk::Window* contextWindow(const Gtk::Widget& widget) {
  for (GtkWidget* at = const_cast<GtkWidget*>(widget.gobj()); at; at = contextParent(at)) {
    if (GTK_IS_WINDOW(at)) return Glib::wrap(GTK_WINDOW(at));
  }
  return nullptr;
}

Gtk::Window* rootWindow(const Gtk::Widget& widget) {
  GtkWidget* top = nullptr;
  for (GtkWidget* at = const_cast<GtkWidget*>(widget.gobj()); at; at = contextParent(at)) {
    // Overwritten at each window, so the last one wins: from a dialog opened by a dialog of the
    // main window this ends at the main window, while contextWindow stops at the inner dialog.
    if (GTK_IS_WINDOW(at)) top = at;
  }
  return top ? Glib::wrap(GTK_WINDOW(top)) : nullptr;
}

}  // namespace tandrel::engine
