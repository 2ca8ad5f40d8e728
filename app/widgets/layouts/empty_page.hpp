#pragma once

// The right column when no room or settings page is open: a transparent bar
// without a back button and the monochrome logo in the middle, tinted with a
// surface colour, its side half the smaller of the window's width and 400.

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>

namespace tandrel::app {

class EmptyPage : public Gtk::Box {
 public:
  // The logo, compiled in with the app's resources.
  static constexpr const char* kLogo = "logo_mono_mini.svg";

  EmptyPage();

  // The side of the logo for a window of this width.
  static int logoSize(int windowWidth);

  bool hasLogo() const { return hasLogo_; }

 private:
  // The logo drawn at `side` pixels; drawn again only when the side changes.
  Glib::RefPtr<Gdk::Pixbuf> logoAt(int side);

  bool hasLogo_ = false;
  Glib::RefPtr<Gdk::Pixbuf> logo_;
};

}  // namespace tandrel::app
