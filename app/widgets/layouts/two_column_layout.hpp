#pragma once

// Two columns with a 1-pixel divider: the left 380 logical pixels wide (460
// when it also holds the navigation rail), the right takes the rest. Snack
// bars shown from either column appear within the layout.

#include <gtkmm/box.h>

#include "app/widgets/snack_bar_host.hpp"

namespace tandrel::app {

class TwoColumnLayout : public SnackBarHost {
 public:
  static constexpr int kColumnWidth = 380;
  static constexpr int kRailWidth = 80;

  TwoColumnLayout(Gtk::Widget& mainView, Gtk::Widget& sideView, bool displayNavigationRail);

  int mainColumnWidth() const { return width_; }

 private:
  int width_;
};

}  // namespace tandrel::app
