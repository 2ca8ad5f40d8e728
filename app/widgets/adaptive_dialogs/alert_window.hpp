#pragma once

// The standard alert window the adaptive dialogs share: title, optional
// message, optional body, and a row of text buttons at the end.

#include <gtkmm/button.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::app {

struct AlertButton {
  std::string label;
  // Absent: the button is disabled.
  std::function<void()> onPressed;
  bool isDefault = false;
  bool isDestructive = false;
  // The widget name, which tests and accessibility tools find it by.
  std::string name;
};

// Pango markup of `text` in which web and e-mail addresses are links; the
// rest is escaped, so text from anywhere is safe to show.
std::string linkifyMarkup(const std::string& text);

std::unique_ptr<Gtk::Window> makeAlertWindow(const std::string& title, const std::optional<std::string>& message,
                                             Gtk::Widget* body, const std::vector<AlertButton>& buttons);

}  // namespace tandrel::app
