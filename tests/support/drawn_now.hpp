#pragma once

// A window drawn at once, as its next frame would draw it. A loaded machine
// may not have run that frame by the time a test looks at the pixels, and a
// window on the shared test display may lie under another test's window.
// Header only, for the tests of views.

#include <gdkmm/pixbuf.h>
#include <gtkmm/window.h>

namespace tandrel::testing {

inline Cairo::RefPtr<Cairo::ImageSurface> drawNow(Gtk::Window& window) {
  // Laid out now too: a pending resize would otherwise wait for that frame.
  gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
  auto surface =
      Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, window.get_allocated_width(), window.get_allocated_height());
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  surface->flush();
  return surface;
}

inline Glib::RefPtr<Gdk::Pixbuf> pixbufOf(const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
  return Glib::wrap(gdk_pixbuf_get_from_surface(surface->cobj(), 0, 0, surface->get_width(), surface->get_height()));
}

inline Glib::RefPtr<Gdk::Pixbuf> drawnNow(Gtk::Window& window) { return pixbufOf(drawNow(window)); }

}  // namespace tandrel::testing
