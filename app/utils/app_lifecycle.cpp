/*
 * Derives one state for the whole process from a GTK window. follow() hooks the window's signals
 * to update(), which reads the window afresh and hands the result to set(), and set() emits only
 * on a change. Once the window is destroyed, update() does nothing until another one is followed.
 */
#include "app/utils/app_lifecycle.hpp"

#include <gtkmm/window.h>

namespace tandrel::app {

AppLifecycle& AppLifecycle::instance() {
  static auto* lifecycle = new AppLifecycle();
  return *lifecycle;
}

void AppLifecycle::follow(Gtk::Window& window) {
  if (window_ == &window) return;
  // The callback is registered under this: left in place, the old window's end would clear window_
  // while it points to the new one.
  if (window_) window_->remove_destroy_notify_callback(this);
  for (auto& connection : connections_) connection.disconnect();
  connections_.clear();
  window_ = &window;
  connections_.push_back(window.property_is_active().signal_changed().connect([this] { update(); }));
  connections_.push_back(window.signal_map().connect([this] { update(); }));
  connections_.push_back(window.signal_unmap().connect([this] { update(); }));
  connections_.push_back(window.signal_window_state_event().connect(
      [this](GdkEventWindowState*) {
        update();
        return false;
      },
      false));
  window.add_destroy_notify_callback(this, [](void* self) -> void* {
    auto* lifecycle = static_cast<AppLifecycle*>(self);
    lifecycle->window_ = nullptr;
    lifecycle->connections_.clear();
    return nullptr;
  });
  update();
}

void AppLifecycle::set(AppLifecycleState state) {
  if (state == state_) return;
  // Stored before the signal, so a handler that calls state() reads the new value.
  state_ = state;
  changed_.emit(state);
}

void AppLifecycle::update() {
  if (!window_) return;
  const auto gdkWindow = window_->get_window();
  const bool iconified = gdkWindow && (gdkWindow->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
  if (!window_->get_mapped() || iconified) {
    set(AppLifecycleState::hidden);
  } else {
    set(window_->is_active() ? AppLifecycleState::resumed : AppLifecycleState::inactive);
  }
}

}  // namespace tandrel::app
