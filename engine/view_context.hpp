#pragma once

// Where a widget finds its view context (catalogue, theme, snack-bar host):
// in the widgets above it. A dialog is a window of its own and a page is made
// before it has a parent, so either can name the widget it continues from;
// every lookup walks the same chain.

#include <gtk/gtk.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

namespace tandrel::engine {

// The next widget up from `widget`: its parent; without one, the widget it was
// made for or opened from (while that lives); for a window without either,
// the window it is transient for. None at the top.
GtkWidget* contextParent(GtkWidget* widget);

// `widget` continues its context at `from` whenever it has no parent. Holds
// `from` weakly; a later call replaces the link.
void setContextParent(Gtk::Widget& widget, Gtk::Widget& from);

// The window `widget` is shown in, found along the same chain (so a page not
// yet placed finds the window it is made for); none when there is none.
Gtk::Window* contextWindow(const Gtk::Widget& widget);

// The window at the top of the chain: the app's window for a widget in a
// dialog opened from a dialog; none when there is none.
Gtk::Window* rootWindow(const Gtk::Widget& widget);

// The first non-null answer of `match` for `widget` and the widgets above it.
template <class T, class Match>
T* findInContext(const Gtk::Widget& widget, Match&& match) {
  for (GtkWidget* at = const_cast<GtkWidget*>(widget.gobj()); at; at = contextParent(at)) {
    if (T* found = match(at)) return found;
  }
  return nullptr;
}

}  // namespace tandrel::engine
