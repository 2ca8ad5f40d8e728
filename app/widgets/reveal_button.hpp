#pragma once

// The eye button of a secret field: a toggle that Tab reaches and a screen
// reader reads as "Show password", pressed while the text is shown. It sits
// linked to its field, before or after it. The page keeps the state: a click
// only calls `toggle`, and the page's redraw sets the button.

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <string>

namespace tandrel::app {

class RevealButton : public Gtk::ToggleButton {
 public:
  enum class Side { before, after };

  static constexpr const char* kOpenEye = "view-reveal-symbolic";
  static constexpr const char* kCrossedEye = "view-conceal-symbolic";

  // `whileHidden` and `whileShown` are the icons for the two states.
  RevealButton(const std::string& name, std::string whileHidden, std::string whileShown,
               std::function<void()> toggle);

  // Draws the state; calls no toggle.
  void setShown(bool shown);

  // The field and the button joined into one control.
  Gtk::Box* linkedWith(Gtk::Entry& entry, Side side);

 private:
  std::string whileHidden_;
  std::string whileShown_;
  std::function<void()> toggle_;
  bool drawing_ = false;
};

}  // namespace tandrel::app
