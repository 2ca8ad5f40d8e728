// The lock screen on the test display: what it says to input that is no
// number and to wrong PINs, and the cool-downs that block it meanwhile.

#include "app/widgets/lock_screen.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/utils/app_lifecycle.hpp"
#include "app/widgets/app_lock_widget.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using testing::pumpEventQueue;

class LockScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  LockScreenTest() {
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    // Signed in: the lock never touches the keyring here.
    lock = Gtk::make_managed<AppLockWidget>(Gtk::make_managed<Gtk::Label>("page"), std::nullopt, true, nullptr,
                                            "unused");
    window.add(*lock);
    window.show_all();
    pumpEventQueue();
  }
  ~LockScreenTest() override { AppLifecycle::instance().set(AppLifecycleState::resumed); }

  // Types `text` into the PIN field as a person would, one character at a time.
  void type(const std::string& text) {
    for (const char c : text) {
      auto& field = lock->lockScreen()->pinField();
      field.set_text(field.get_text() + std::string(1, c));
    }
    pumpEventQueue();
  }
  std::string error() { return lock->lockScreen()->errorLabel().get_visible() ? lock->lockScreen()->errorLabel().get_text() : ""; }
  bool blocked() {
    auto* screen = lock->lockScreen();
    const bool field = !screen->pinField().get_editable();
    EXPECT_EQ(field, !screen->unlockButton().get_sensitive());
    EXPECT_EQ(field, !screen->resetButton().get_sensitive());
    return field;
  }

  async::ScopedFakeClock clock;
  Gtk::OffscreenWindow window;
  AppLockWidget* lock;
};

TEST_F(LockScreenTest, HidingAndShowingTheAppWithoutAPinNeverLocks) {
  for (auto state : {AppLifecycleState::hidden, AppLifecycleState::inactive, AppLifecycleState::resumed}) {
    AppLifecycle::instance().set(state);
    pumpEventQueue();
    EXPECT_FALSE(lock->lock().isLocked());
    EXPECT_EQ(lock->lockScreen(), nullptr);
  }
}

TEST_F(LockScreenTest, LettersAreRefusedAndWrongPinsBlockForFiveThenTenThenTwentySeconds) {
  lock->lock().showLockScreen();
  pumpEventQueue();
  ASSERT_NE(lock->lockScreen(), nullptr);
  EXPECT_TRUE(lock->lockScreen()->get_mapped());

  // Not a number: said at once, the field emptied, no cool-down.
  type("12a4");
  lock->lockScreen()->pinField().activate();
  pumpEventQueue();
  EXPECT_EQ(error(), "Invalid input!");
  EXPECT_EQ(lock->lockScreen()->pinField().get_text(), "");
  EXPECT_FALSE(blocked());

  for (const int seconds : {5, 10, 20}) {
    // The sixth character tries the PIN without "Unlock".
    type("123456");
    EXPECT_EQ(error(), "Wrong pin entered! Try again in " + std::to_string(seconds) + " seconds...");
    EXPECT_EQ(lock->lockScreen()->pinField().get_text(), "");
    EXPECT_TRUE(blocked());
    clock->advance(std::chrono::seconds(seconds) - 1ms);
    pumpEventQueue();
    EXPECT_TRUE(blocked()) << seconds;
    clock->advance(1ms);
    pumpEventQueue();
    EXPECT_FALSE(blocked()) << seconds;
    EXPECT_EQ(error(), "");
  }
  // Still locked: no PIN is held, so none is right.
  EXPECT_TRUE(lock->lock().isLocked());
}

}  // namespace
}  // namespace tandrel::app
