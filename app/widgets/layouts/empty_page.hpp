#pragma once

// The right column when no room or settings page is open: a transparent bar
// without a back button and the monochrome logo in the middle, tinted with a
// surface colour, its side half the smaller of the window's width and 400.

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>

#include <filesystem>

namespace tandrel::app {

class EmptyPage : public Gtk::Box {
 public:
  static constexpr const char* kLogo = "assets/logo/mini/logo_mono_mini.png";

  // `assets` is the folder the app's asset paths are relative to.
  explicit EmptyPage(const std::filesystem::path& assets = {});

  // The side of the logo for a window of this width.
  static int logoSize(int windowWidth);

 private:
  Glib::RefPtr<Gdk::Pixbuf> logo_;
};

}  // namespace tandrel::app
