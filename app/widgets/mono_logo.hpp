#pragma once

// The monochrome logo, compiled in with the app's resources: its shape
// filled with a surface colour of the theme, centred in the widget, at the
// side `side` gives for the width of the window it is in.

#include <gdkmm/pixbuf.h>
#include <gtkmm/drawingarea.h>

#include <functional>

namespace tandrel::app {

class MonoLogo : public Gtk::DrawingArea {
 public:
  static constexpr const char* kLogo = "logo_mono_mini.svg";

  explicit MonoLogo(std::function<int(int windowWidth)> side);

  bool hasLogo() const { return hasLogo_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  // The logo drawn at `side` pixels; drawn again only when the side changes.
  Glib::RefPtr<Gdk::Pixbuf> logoAt(int side);

  std::function<int(int)> side_;
  bool hasLogo_ = false;
  Glib::RefPtr<Gdk::Pixbuf> logo_;
};

}  // namespace tandrel::app
