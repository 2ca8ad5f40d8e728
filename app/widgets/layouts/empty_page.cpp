#include "app/widgets/layouts/empty_page.hpp"

#include <gdkmm/general.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/window.h>

#include <algorithm>

namespace tandrel::app {

EmptyPage::EmptyPage(const std::filesystem::path& assets) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->set_show_close_button(false);
  bar->get_style_context()->add_class("transparent");
  pack_start(*bar, false, false);
  try {
    logo_ = Gdk::Pixbuf::create_from_file((assets / kLogo).string());
  } catch (const Glib::Error&) {
    // Without the asset the page stays empty.
  }
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->signal_draw().connect([this, area](const Cairo::RefPtr<Cairo::Context>& cr) {
    if (!logo_) return true;
    int windowWidth = area->get_allocated_width();
    if (auto* window = dynamic_cast<Gtk::Window*>(area->get_toplevel()); window && window->get_is_toplevel()) {
      windowWidth = window->get_allocated_width();
    }
    const int side = logoSize(windowWidth);
    const double x = (area->get_allocated_width() - side) / 2.0;
    const double y = (area->get_allocated_height() - side) / 2.0;
    auto scaled = logo_->scale_simple(side, side, Gdk::INTERP_BILINEAR);
    // The logo's shape, filled with the theme's surface colour.
    Gdk::RGBA tint;
    if (!area->get_style_context()->lookup_color("surfaceContainerHighest", tint)) {
      tint = area->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    }
    cr->set_source_rgba(tint.get_red(), tint.get_green(), tint.get_blue(), tint.get_alpha());
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
    auto mask = Cairo::Context::create(surface);
    Gdk::Cairo::set_source_pixbuf(mask, scaled, 0, 0);
    mask->paint();
    cr->mask(surface, x, y);
    return true;
  });
  area->set_vexpand(true);
  area->set_hexpand(true);
  pack_start(*area, true, true);
  show_all();
}

int EmptyPage::logoSize(int windowWidth) { return std::min(windowWidth, 400) / 2; }

}  // namespace tandrel::app
