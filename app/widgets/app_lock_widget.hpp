#pragma once

// The app lock in the root view, between the router and the account state:
// it installs its AppLock for the views below it, follows the window's
// lifecycle, covers `child` with the lock screen while locked, and runs the
// lock's check of the signed-in accounts once after its first frame.
//
//   auto* locked = Gtk::make_managed<AppLockWidget>(accountState, std::nullopt,
//                                                   anyClientLoggedIn(state->clients()));

#include <gtkmm/overlay.h>
#include <sigc++/connection.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/app_lock.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

class LockScreen;
class SecureStorage;

// Whether any of the clients is signed in.
bool anyClientLoggedIn(const std::vector<std::shared_ptr<matrix::Client>>& clients);

class AppLockWidget : public Gtk::Overlay {
 public:
  // `pincode`: the root view gives none. The keyring and PIN entry are the
  // account environment's (account_environment.hpp).
  AppLockWidget(Gtk::Widget* child, std::optional<std::string> pincode, bool loggedIn);
  AppLockWidget(Gtk::Widget* child, std::optional<std::string> pincode, bool loggedIn,
                std::shared_ptr<SecureStorage> keyring, std::string pinEntry);
  ~AppLockWidget() override;

  AppLock& lock() { return *lock_; }
  // The lock screen while it covers the app, else none.
  LockScreen* lockScreen() { return lockScreen_; }

 private:
  void update();

  std::shared_ptr<AppLock> lock_;
  LockScreen* lockScreen_ = nullptr;
  sigc::connection lifecycle_;
  sigc::connection hierarchy_;
};

}  // namespace tandrel::app
