#pragma once

// The lock over the whole app: the root view builds AppLockWidget around the
// account state and everything below it, and any view reaches its state
// with AppLock::of. The lock would cover the app with the lock screen when
// the app is hidden while a PIN is held; no page sets a PIN, so it never
// engages. What it does here: it marks locking paused around the system
// file chooser (pauseWhile), and once after its first frame, when no
// account is signed in, it deletes the PIN entry of the keyring.
//
//   auto files = co_await AppLock::of(*this).pauseWhile(chooseFiles(...));

#include <sigc++/signal.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/app_lifecycle.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::app {

class SecureStorage;

class AppLock {
 public:
  // `loggedIn`: whether any account is signed in; `keyring` holds the PIN
  // entry under `pinEntry`.
  AppLock(bool loggedIn, std::shared_ptr<SecureStorage> keyring, std::string pinEntry);
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  // The lock above `widget`; none is a programming error and aborts.
  static AppLock& of(const Gtk::Widget& widget);
  static void install(Gtk::Widget& root, std::shared_ptr<AppLock> lock);

  // A PIN is held, it is a number of at least 4 characters, and locking is
  // not paused.
  bool isActive() const;
  static bool isActivePin(const std::optional<std::string>& pin);
  bool isLocked() const { return isLocked_; }
  bool paused() const { return paused_; }
  const std::optional<std::string>& pincode() const { return pincode_; }

  // Marks locking paused until `work` ends (also when it fails, whose
  // failure reaches the caller). One flag: of two overlapping calls, the
  // first to end clears it.
  template <class T>
  async::Future<T> pauseWhile(async::Future<T> work);

  void showLockScreen();
  // Whether `pin` is the one held; then the lock screen goes.
  bool unlock(std::string_view pin);
  // Writes `pin` into the keyring (none deletes the entry), then holds it.
  async::Future<void> changePincode(std::optional<std::string> pin);
  void didChangeAppLifecycleState(AppLifecycleState state);
  // Once, after the lock's first frame: with no account signed in the
  // stored PIN goes. A failure of the keyring is not the lock's to handle.
  void checkLoggedIn();

  // Emitted when isLocked() changed.
  sigc::signal<void()>& signal_changed() { return changed_; }

 private:
  void setLocked(bool locked);

  bool loggedIn_;
  std::shared_ptr<SecureStorage> keyring_;
  std::string pinEntry_;
  std::optional<std::string> pincode_;
  bool isLocked_ = false;
  bool paused_ = false;
  sigc::signal<void()> changed_;
  async::CancellationScope scope_;
};

template <class T>
async::Future<T> AppLock::pauseWhile(async::Future<T> work) {
  paused_ = true;
  // Under the lock's scope: nothing writes the flag of a lock that is gone.
  return scope_.run([this, work = std::move(work)]() mutable -> async::Future<T> {
    struct Resume {
      bool& paused;
      ~Resume() { paused = false; }
    } resume{paused_};
    co_return co_await std::move(work);
  });
}

}  // namespace tandrel::app
