#pragma once

#include <gtkmm/widget.h>

#include <string>

namespace tandrel::app {

struct QuorvelShare {
  // Puts `text` on the clipboard and says so in a snack bar. Sharing is
  // copying on the desktop, whatever `copyOnly` says.
  static void share(Gtk::Widget& context, const std::string& text, bool copyOnly = false);
};

}  // namespace tandrel::app
