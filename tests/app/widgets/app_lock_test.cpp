// The app lock on the real keyring of the test session: the PIN entry it
// deletes when no account is signed in, and when it would count as active.

#include "app/widgets/app_lock.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/widgets/app_lock_widget.hpp"
#include "app/widgets/page.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/keyring_accounts_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// The lock writes through its own code, while stored() reads the keyring entry directly, so a test
// sees what was really kept and not what the lock holds in memory.
class AppLockTest : public testing::KeyringAccountsTest {
 protected:
  // No Gtk::Main object is made here, so GTK and the gtkmm wrappers are set up by hand.
  // gtk_init_check reports a missing display as false, where gtk_init would end the process.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  const std::string& entry() const { return environment().appLockEntry; }
  std::optional<std::string> stored() { return runUntilComplete(keyring->read(entry())); }

  // The root view's lock around a page, drawn once.
  void startApp(bool loggedIn) {
    // The window is local to the call, so each start builds a new lock widget and leaves none
    // behind for the next start.
    Gtk::OffscreenWindow window;
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    auto* lock = Gtk::make_managed<AppLockWidget>(Gtk::make_managed<Gtk::Label>("page"), std::nullopt, loggedIn);
    window.add(*lock);
    bool drawn = false;
    afterFirstFrame(*lock, [&] { drawn = true; });
    window.show_all();
    runUntil([&] { return drawn; });
    pumpEventQueue();
  }
};

TEST_F(AppLockTest, WithoutASignedInAccountThePinEntryIsDeletedAfterStart) {
  runUntilComplete(keyring->write(entry(), "1234"));
  // A session in the store: the account starts signed in and the entry stays.
  runUntilComplete(store->setStringList(std::string(ClientManager::clientNamespace), {signedInAccount("alice", alice)}));
  const auto clients = getClients();
  ASSERT_TRUE(anyClientLoggedIn(clients));
  startApp(anyClientLoggedIn(clients));
  // startApp has drawn the first frame and emptied the event queue by now, so a deletion started
  // by that frame has had its chance to run.
  EXPECT_EQ(stored(), "1234");

  startApp(anyClientLoggedIn({}));
  // startApp does not wait for the deletion, so the entry is read again until it is gone.
  runUntil([&] { return !stored(); });
}

TEST_F(AppLockTest, IsActiveOnlyForAHeldNumberOfFourDigitsOrMoreWhileNotPaused) {
  AppLock lock(true, keyring, entry());
  EXPECT_FALSE(lock.isActive());
  EXPECT_FALSE(lock.isLocked());
  // Storing and being active are separate: "123" and "12a4" end up in the keyring as they are but
  // do not activate the lock, and nullopt leaves no entry. "000000" counts because its digits
  // matter, not its value as a number.
  const struct {
    std::optional<std::string> pin;
    bool active;
  } cases[] = {{"123", false}, {"12a4", false}, {"", false}, {"1234", true}, {"000000", true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    runUntilComplete(lock.changePincode(c.pin));
    EXPECT_EQ(lock.isActive(), c.active) << c.pin.value_or("none");
    EXPECT_EQ(stored(), c.pin) << c.pin.value_or("none");
  }

  runUntilComplete(lock.changePincode("1234"));
  async::Completer<int> chooser;
  // The pause lasts as long as the future given and hands its result on, here 7.
  auto chosen = lock.pauseWhile(chooser.future());
  EXPECT_FALSE(lock.isActive());
  // Hidden behind the file chooser: no lock screen.
  lock.didChangeAppLifecycleState(AppLifecycleState::hidden);
  EXPECT_FALSE(lock.isLocked());
  chooser.complete(7);
  EXPECT_EQ(runUntilComplete(chosen), 7);
  EXPECT_TRUE(lock.isActive());

  // A future that fails must end the pause as well, and its error still reaches the caller.
  async::Completer<void> failing;
  auto failed = lock.pauseWhile(failing.future());
  failing.completeError(std::runtime_error("no portal"));
  EXPECT_THROW(runUntilComplete(failed), std::runtime_error);
  EXPECT_TRUE(lock.isActive());

  lock.didChangeAppLifecycleState(AppLifecycleState::hidden);
  EXPECT_TRUE(lock.isLocked());
  // A wrong PIN is answered with false and changes nothing, so the right one still works
  // afterwards.
  EXPECT_FALSE(lock.unlock("4321"));
  EXPECT_TRUE(lock.isLocked());
  EXPECT_TRUE(lock.unlock("1234"));
  EXPECT_FALSE(lock.isLocked());
}

}  // namespace
}  // namespace tandrel::app
