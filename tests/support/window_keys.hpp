#pragma once

// Keys typed into a window of the test display, which has no window manager
// to give a window the focus. Header only, for the tests of views.

#include <gtkmm/window.h>

namespace tandrel::testing {

// Gives the window the keyboard focus, as a window manager would.
inline void focusWindow(Gtk::Window& window) {
  auto* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->focus_change.in = TRUE;
  event->focus_change.send_event = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
}

// One key press, handled before it returns. Keys only ever reach the window
// that has the focus, and tests running beside this one on the same display
// take it from us whenever they show a window of their own: take it back.
inline void pressKey(Gtk::Window& window, guint keyval, guint modifiers = 0) {
  if (!window.has_toplevel_focus()) focusWindow(window);
  auto* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.keyval = keyval;
  event->key.state = modifiers;
  event->key.send_event = TRUE;
  // Key bindings look the key up by its hardware code.
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace tandrel::testing
