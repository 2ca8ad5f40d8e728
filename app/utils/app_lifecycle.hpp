#pragma once

// Whether the program is in front of the user: resumed while its window has
// the focus, inactive while the window shows without it, hidden while it is
// minimised or not shown. One per process, fed by the window it follows;
// the app lock, the notifications and the update check read it.

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <vector>

namespace Gtk {
class Window;
}

namespace tandrel::app {

enum class AppLifecycleState { resumed, inactive, hidden };

class AppLifecycle {
 public:
  static AppLifecycle& instance();

  // Resumed until a followed window says otherwise.
  AppLifecycleState state() const { return state_; }
  // Emitted with the new state on every change.
  sigc::signal<void(AppLifecycleState)>& signal_changed() { return changed_; }

  // Takes its state from `window` from now on (until the window goes);
  // following the same window again changes nothing.
  void follow(Gtk::Window& window);
  void set(AppLifecycleState state);

 private:
  void update();

  Gtk::Window* window_ = nullptr;
  std::vector<sigc::connection> connections_;
  AppLifecycleState state_ = AppLifecycleState::resumed;
  sigc::signal<void(AppLifecycleState)> changed_;
};

}  // namespace tandrel::app
