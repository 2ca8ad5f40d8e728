#pragma once

// The eye button of a secret field: a toggle that Tab reaches and a screen
// reader reads as "Show password", pressed while the text is shown. It is
// drawn inside its field, at the start or the end. The page keeps the state:
// a click only calls `toggle`, and the page's redraw sets the button.

#include <gtkmm/entry.h>
#include <gtkmm/overlay.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <string>

namespace tandrel::app {

class RevealButton : public Gtk::ToggleButton {
 public:
  enum class Side { start, end };

  static constexpr const char* kOpenEye = "view-reveal-symbolic";
  static constexpr const char* kCrossedEye = "view-conceal-symbolic";

  // `whileHidden` and `whileShown` are the icons for the two states.
  RevealButton(const std::string& name, std::string whileHidden, std::string whileShown,
               std::function<void()> toggle);

  // Draws the state; calls no toggle.
  void setShown(bool shown);

  // The field with the button over its `side`, where its text does not run.
  Gtk::Overlay* inside(Gtk::Entry& entry, Side side);

 private:
  static constexpr int kSide = 32;
  static constexpr int kInset = 8;

  std::string whileHidden_;
  std::string whileShown_;
  std::function<void()> toggle_;
  bool drawing_ = false;
};

}  // namespace tandrel::app
