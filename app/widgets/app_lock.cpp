/*
 * Holds the lock state and hangs it on a root widget as GObject data, so that a widget below it
 * can find it through its ancestors. After construction the locked flag changes only through
 * setLocked, which tells the listeners. The PIN is held in memory and changes only after the
 * keyring has been written.
 */
#include "app/widgets/app_lock.hpp"

#include <glib-object.h>
#include <glib.h>
#include <gtkmm/widget.h>

#include <algorithm>

#include "app/utils/secure_storage.hpp"
#include "engine/view_context.hpp"

namespace tandrel::app {
namespace {

GQuark installedQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-app-lock");
  return quark;
}

// GObject data is a bare pointer, so this box on the heap carries the shared ownership.
struct Installed {
  std::shared_ptr<AppLock> lock;
};

}  // namespace

AppLock::AppLock(bool loggedIn, std::shared_ptr<SecureStorage> keyring, std::string pinEntry)
    : loggedIn_(loggedIn), keyring_(std::move(keyring)), pinEntry_(std::move(pinEntry)) {
  isLocked_ = isActive();
}

AppLock& AppLock::of(const Gtk::Widget& widget) {
  auto* installed = engine::findInContext<Installed>(widget, [](GtkWidget* at) {
    return static_cast<Installed*>(g_object_get_qdata(G_OBJECT(at), installedQuark()));
  });
  if (!installed) g_error("AppLock::of: no app lock is installed above this widget");
  return *installed->lock;
}

// Installing again on the same widget frees the earlier box; otherwise it goes with the widget.
void AppLock::install(Gtk::Widget& root, std::shared_ptr<AppLock> lock) {
  g_object_set_qdata_full(G_OBJECT(root.gobj()), installedQuark(), new Installed{std::move(lock)},
                          [](gpointer data) { delete static_cast<Installed*>(data); });
}

bool AppLock::isActivePin(const std::optional<std::string>& pin) {
  // The sign counts towards the four: "+123" passes, "123" and "12a4" do not.
  if (!pin || pin->size() < 4) return false;
  // A whole number, as the PIN field's numeric keyboard gives it.
  const auto digits = pin->front() == '-' || pin->front() == '+' ? pin->substr(1) : *pin;
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AppLock::isActive() const { return !paused_ && isActivePin(pincode_); }

void AppLock::setLocked(bool locked) {
  if (locked == isLocked_) return;
  isLocked_ = locked;
  changed_.emit();
}

void AppLock::showLockScreen() { setLocked(true); }

bool AppLock::unlock(std::string_view pin) {
  // With no PIN held nothing unlocks, not even an empty text.
  if (!pincode_ || pin != *pincode_) return false;
  setLocked(false);
  return true;
}

async::Future<void> AppLock::changePincode(std::optional<std::string> pin) {
  return scope_.run([this, pin]() -> async::Future<void> {
    // Written first: if this throws, the old PIN stays held.
    co_await keyring_->write(pinEntry_, pin);
    pincode_ = pin;
  });
}

void AppLock::didChangeAppLifecycleState(AppLifecycleState state) {
  if (isActive() && state == AppLifecycleState::hidden && !isLocked_) showLockScreen();
  // Unlocking by biometrics on resume needs its switch, which is never on.
}

void AppLock::checkLoggedIn() {
  if (loggedIn_) return;
  scope_.spawn([this]() -> async::Future<void> {
    co_await changePincode(std::nullopt);
    // Called directly, since unlock refuses once the PIN is gone.
    setLocked(false);
  });
}

}  // namespace tandrel::app
