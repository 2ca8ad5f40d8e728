#include "app/widgets/layouts/empty_page.hpp"

#include <gdkmm/general.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <string>

#include "app/utils/resources.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

const std::string& logoPath() {
  static const std::string path = std::string(kResourcePrefix) + EmptyPage::kLogo;
  return path;
}

}  // namespace

EmptyPage::EmptyPage() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  registerResources();
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->set_show_close_button(false);
  bar->get_style_context()->add_class("transparent");
  pack_start(*bar, false, false);
  hasLogo_ = static_cast<bool>(logoAt(64));
  auto* area = Gtk::make_managed<Gtk::DrawingArea>();
  area->signal_draw().connect([this, area](const Cairo::RefPtr<Cairo::Context>& cr) {
    int windowWidth = area->get_allocated_width();
    if (auto* window = dynamic_cast<Gtk::Window*>(area->get_toplevel()); window && window->get_is_toplevel()) {
      windowWidth = window->get_allocated_width();
    }
    const int side = logoSize(windowWidth);
    auto logo = side > 0 ? logoAt(side) : Glib::RefPtr<Gdk::Pixbuf>();
    if (!logo) return true;
    const double x = (area->get_allocated_width() - side) / 2.0;
    const double y = (area->get_allocated_height() - side) / 2.0;
    // The logo's shape, filled with the theme's surface colour.
    Gdk::RGBA tint;
    if (!area->get_style_context()->lookup_color("surfaceContainerHighest", tint)) {
      tint = area->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    }
    cr->set_source_rgba(tint.get_red(), tint.get_green(), tint.get_blue(), tint.get_alpha());
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
    auto mask = Cairo::Context::create(surface);
    Gdk::Cairo::set_source_pixbuf(mask, logo, 0, 0);
    mask->paint();
    cr->mask(surface, x, y);
    return true;
  });
  area->set_vexpand(true);
  area->set_hexpand(true);
  pack_start(*area, true, true);
  show_all();
}

Glib::RefPtr<Gdk::Pixbuf> EmptyPage::logoAt(int side) {
  if (logo_ && logo_->get_width() == side) return logo_;
  try {
    // Drawn from the vector image at this size, not scaled from another.
    logo_ = Gdk::Pixbuf::create_from_resource(logoPath(), side, side, true);
  } catch (const Glib::Error& e) {
    matrix::Logs::instance().e("Unable to load the logo", std::string(e.what()));
    logo_.reset();
  }
  return logo_;
}

int EmptyPage::logoSize(int windowWidth) { return std::min(windowWidth, 400) / 2; }

}  // namespace tandrel::app
