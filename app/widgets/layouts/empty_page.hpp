#pragma once

// The right column when no room or settings page is open: a transparent bar
// without a back button and the monochrome logo in the middle, tinted with a
// surface colour, its side half the smaller of the window's width and 400.

#include <gtkmm/box.h>

namespace tandrel::app {

class MonoLogo;

class EmptyPage : public Gtk::Box {
 public:
  // Without its own bar where it sits under a page stack's header bar.
  explicit EmptyPage(bool withBar = true);

  // The side of the logo for a window of this width.
  static int logoSize(int windowWidth);

  bool hasLogo() const;

 private:
  MonoLogo* logo_;
};

}  // namespace tandrel::app
