/*
 * Paints a bundled vector image as a one-colour shape, using its alpha as a stencil for a theme
 * colour. Each draw asks the callback for a side, gets the image at that size from logoAt and
 * centres it. The last rendered image is kept between draws.
 */
#include "app/widgets/mono_logo.hpp"

#include <gdkmm/general.h>
#include <gtkmm/window.h>

#include <string>

#include "app/utils/resources.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

const std::string& logoPath() {
  static const std::string path = std::string(kResourcePrefix) + MonoLogo::kLogo;
  return path;
}

}  // namespace

MonoLogo::MonoLogo(std::function<int(int)> side) : side_(std::move(side)) {
  // The resources must be registered before the trial load below, which decides what hasLogo()
  // reports.
  registerResources();
  hasLogo_ = static_cast<bool>(logoAt(64));
}

bool MonoLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  int windowWidth = get_allocated_width();
  // Outside a window get_toplevel() returns some other widget, so the widget's own width is used
  // then.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && window->get_is_toplevel()) {
    windowWidth = window->get_allocated_width();
  }
  const int side = side_(windowWidth);
  auto logo = side > 0 ? logoAt(side) : Glib::RefPtr<Gdk::Pixbuf>();
  if (!logo) return true;
  const double x = (get_allocated_width() - side) / 2.0;
  const double y = (get_allocated_height() - side) / 2.0;
  Gdk::RGBA tint;
  if (!get_style_context()->lookup_color("surfaceContainerHighest", tint)) {
    tint = get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
  }
  cr->set_source_rgba(tint.get_red(), tint.get_green(), tint.get_blue(), tint.get_alpha());
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
  auto mask = Cairo::Context::create(surface);
  Gdk::Cairo::set_source_pixbuf(mask, logo, 0, 0);
  mask->paint();
  // Only the surface's alpha counts here; the image's own colours are dropped in favour of the
  // tint.
  cr->mask(surface, x, y);
  return true;
}

Glib::RefPtr<Gdk::Pixbuf> MonoLogo::logoAt(int side) {
  if (logo_ && logo_->get_width() == side) return logo_;
  try {
    // Drawn from the vector image at this size, not scaled from another.
    logo_ = Gdk::Pixbuf::create_from_resource(logoPath(), side, side, true);
  } catch (const Glib::Error& e) {
    matrix::Logs::instance().e("Unable to load the logo", std::string(e.what()));
    // An empty pointer makes on_draw paint nothing, and the next draw tries the load again.
    logo_.reset();
  }
  return logo_;
}

}  // namespace tandrel::app
