/*
 * Ties an AppLock to GTK: window lifecycle changes go into the lock, its change signal comes back
 * to update(), and update() adds or removes the covering screen to match. The child stays in the
 * overlay throughout, so locking does not rebuild it.
 */
#include "app/widgets/app_lock_widget.hpp"

#include <gtkmm/window.h>

#include "app/utils/account_environment.hpp"
#include "app/widgets/lock_screen.hpp"
#include "app/widgets/page.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

bool anyClientLoggedIn(const std::vector<std::shared_ptr<matrix::Client>>& clients) {
  for (const auto& client : clients) {
    if (client->isLogged()) return true;
  }
  return false;
}

AppLockWidget::AppLockWidget(Gtk::Widget* child, std::optional<std::string> pincode, bool loggedIn)
    : AppLockWidget(child, std::move(pincode), loggedIn, AccountEnvironment::current().keyring,
                    AccountEnvironment::current().appLockEntry) {}

AppLockWidget::AppLockWidget(Gtk::Widget* child, std::optional<std::string>, bool loggedIn,
                             std::shared_ptr<SecureStorage> keyring, std::string pinEntry)
    : lock_(std::make_shared<AppLock>(loggedIn, std::move(keyring), std::move(pinEntry))) {
  AppLock::install(*this, lock_);
  if (child) add(*child);
  lock_->signal_changed().connect(sigc::mem_fun(*this, &AppLockWidget::update));
  lifecycle_ = AppLifecycle::instance().signal_changed().connect(
      [this](AppLifecycleState state) { lock_->didChangeAppLifecycleState(state); });
  // The lifecycle is the window's the lock is shown in.
  hierarchy_ = signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && window->get_is_toplevel()) {
      AppLifecycle::instance().follow(*window);
    }
  });
  // The callback holds its own share of the lock instead of `this`, so it does not depend on the
  // widget.
  afterFirstFrame(*this, [lock = lock_] { lock->checkLoggedIn(); });
  // The signal reports changes only; a lock that is locked by now gets its screen here.
  update();
}

AppLockWidget::~AppLockWidget() {
  // The handler captures `this`, and the lifecycle is a shared instance that can outlive this
  // widget.
  lifecycle_.disconnect();
  hierarchy_.disconnect();
}

void AppLockWidget::update() {
  if (lock_->isLocked() && !lockScreen_) {
    lockScreen_ = Gtk::make_managed<LockScreen>(*this);
    add_overlay(*lockScreen_);
    lockScreen_->show_all();
  } else if (!lock_->isLocked() && lockScreen_) {
    // Removal destroys the managed screen, so the pointer is cleared with it.
    Gtk::Container::remove(*lockScreen_);
    lockScreen_ = nullptr;
  }
}

}  // namespace tandrel::app
