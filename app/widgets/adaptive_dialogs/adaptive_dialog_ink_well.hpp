#pragma once

// A tappable box in the surface-container colour with rounded corners (9)
// around one child; without an action it is drawn dimmed and does nothing.

#include <gtkmm/button.h>

#include <functional>

namespace tandrel::app {

class AdaptiveDialogInkWell : public Gtk::Button {
 public:
  AdaptiveDialogInkWell(Gtk::Widget& child, std::function<void()> onPressed, int padding = 8);
};

// An icon above a one-line label of 12 points, both in the secondary colour,
// inside an ink well; rows of them share the width equally.
class AdaptiveIconTextButton : public AdaptiveDialogInkWell {
 public:
  AdaptiveIconTextButton(const std::string& label, const std::string& iconName, std::function<void()> onPressed);
};

}  // namespace tandrel::app
