/*
 * Keeps the installed pause in a function-local static, constructed on first use whether it is set
 * or called first.
 */
#include "app/widgets/app_lock_pause.hpp"

namespace tandrel::app {
namespace {

AppLockPause& slot() {
  static AppLockPause pause;
  return pause;
}

}  // namespace

void setAppLockPause(AppLockPause pause) { slot() = std::move(pause); }

std::shared_ptr<void> pauseAppLock(Gtk::Widget& context) {
  const auto& pause = slot();
  return pause ? pause(context) : nullptr;
}

}  // namespace tandrel::app
