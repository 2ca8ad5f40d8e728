#pragma once

// Whether a widget lies inside the visible part of the window: GTK 3 maps
// every row of a list box, also the rows scrolled out of sight, so mapped is
// not seen. A widget inside a scrolled window is visible while its
// allocation meets the scrolled window's; elsewhere while it is mapped.
// Checked once per idle after scrolling, resizing or (un)mapping.

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <vector>

namespace tandrel::app {

class VisibilityWatch {
 public:
  explicit VisibilityWatch(Gtk::Widget& widget);
  ~VisibilityWatch();
  VisibilityWatch(const VisibilityWatch&) = delete;
  VisibilityWatch& operator=(const VisibilityWatch&) = delete;

  bool visible() const { return visible_; }
  // Emitted when visible() changed.
  sigc::signal<void(bool)>& signal_changed() { return changed_; }

  // Looks again now instead of at the next idle.
  void check();

 private:
  void attach();
  void schedule();
  static int onIdle(void* self);

  Gtk::Widget& widget_;
  Gtk::ScrolledWindow* scrolled_ = nullptr;
  bool visible_ = false;
  unsigned idle_ = 0;
  std::vector<sigc::connection> own_;
  std::vector<sigc::connection> scrolledConnections_;
  sigc::signal<void(bool)> changed_;
};

}  // namespace tandrel::app
