#pragma once

// While one of the desktop's own dialogs (a file chooser) has the focus, the
// window loses it; the app lock must not take that for the user leaving.
// The app lock installs its pause here (its pauseWhile); until it does, no
// lock comes up and the work just runs.

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <utility>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// Pauses the lock of the window `context` is in; the pause ends when the
// token goes.
using AppLockPause = std::function<std::shared_ptr<void>(Gtk::Widget& context)>;

// Installs the pause; none removes it.
void setAppLockPause(AppLockPause pause);

// A pause of the lock over `context`, or none when no lock is installed.
std::shared_ptr<void> pauseAppLock(Gtk::Widget& context);

// Runs `work` with the lock paused; the pause ends when the work does, also
// on a failure, which passes on.
template <class T>
async::Future<T> pauseAppLockWhile(Gtk::Widget& context, async::Future<T> work) {
  auto pause = pauseAppLock(context);
  co_return co_await std::move(work);
}

}  // namespace tandrel::app
