/*
 * Checks how the theme controller and its preferences store work together, without a window. A
 * test gets a controller over a store with chosen values, drives its asynchronous calls to
 * completion and then compares three things: the controller's values, the store's contents and the
 * number of change signals. Stored values count only after a load, and a setter has to write
 * before the theme changes, so a failed write must leave the theme alone. The system's accent
 * colour is a fallback beneath the stored colour.
 */
#include "app/widgets/theme_controller.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/utils/color/color_scheme.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::runUntilComplete;

// The folder is made anew for each test; the store and the counter are shared between
// controllerWith and the test body, which may reset the counter to look at a single step.
class ThemeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("theme-XXXXXX", nullptr);
    folder = dir;
    g_free(dir);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A controller over a store holding `values`, and how often it rebuilt.
  std::shared_ptr<ThemeController> controllerWith(nlohmann::json values,
                                                  std::filesystem::path file = {}) {
    if (file.empty()) file = folder / "preferences.json";
    store = std::make_shared<PreferencesStore>(file, std::move(values));
    auto controller = ThemeController::create(
        [s = store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(s); });
    // The slot refers to the fixture. The controller is held by the test body, so it is gone
    // before the fixture is.
    controller->signal_changed().connect([this] { ++rebuilds; });
    return controller;
  }

  std::filesystem::path folder;
  std::shared_ptr<PreferencesStore> store;
  int rebuilds = 0;
};

// Creating the controller does not read the store: both values stay at their defaults until load()
// completes. Mode and colour then arrive together under a single signal.
TEST_F(ThemeControllerTest, StoredModeAndColourApplyOnlyOnceLoaded) {
  auto controller = controllerWith({{"theme_mode", "dark"}, {"primary_color", 0xFF0B57D0}});
  EXPECT_EQ(controller->themeMode(), ThemeMode::system);
  EXPECT_EQ(controller->primaryColor(), std::nullopt);

  runUntilComplete(controller->load());
  EXPECT_EQ(controller->themeMode(), ThemeMode::dark);
  EXPECT_EQ(controller->primaryColor(), Color::fromArgb(0xFF0B57D0));
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(ThemeControllerTest, ModeTextThatNamesNoModeGivesSystemAndStaysStored) {
  // Covers a wrong case, an unknown word, an empty text and a value that is no text.
  // controllerWith replaces the store each round, so the key check looks at that round's value.
  for (nlohmann::json stored : {nlohmann::json("Dark"), nlohmann::json("bogus"), nlohmann::json(""),
                                nlohmann::json(2)}) {
    auto controller = controllerWith({{"theme_mode", stored}});
    runUntilComplete(controller->load());
    EXPECT_EQ(controller->themeMode(), ThemeMode::system) << stored;
    EXPECT_EQ(store->containsKey("theme_mode"), true) << stored;
  }
}

TEST_F(ThemeControllerTest, SettersPersistBeforeTheyChangeTheTheme) {
  auto controller = controllerWith({});
  runUntilComplete(controller->load());

  runUntilComplete(controller->setThemeMode(ThemeMode::light));
  EXPECT_EQ(store->getString("theme_mode"), "light");
  EXPECT_EQ(controller->themeMode(), ThemeMode::light);

  runUntilComplete(controller->setPrimaryColor(Color::fromArgb(0xFF2E7D32)));
  // As a number the colour is 4281236786, more than a signed 32-bit integer holds, so it must be
  // stored and read back in a wider type without a change of sign.
  EXPECT_EQ(store->getInt("primary_color"), 0xFF2E7D32);
  EXPECT_EQ(controller->primaryColor(), Color::fromArgb(0xFF2E7D32));

  runUntilComplete(controller->setPrimaryColor(std::nullopt));
  // Clearing the colour removes the key; it does not store a null or a default.
  EXPECT_FALSE(store->containsKey("primary_color"));
  EXPECT_EQ(controller->primaryColor(), std::nullopt);
  // One signal from the load and one from each of the three setters.
  EXPECT_EQ(rebuilds, 4);

  // What was written is what a new controller reads.
  auto reread = ThemeController::create([file = store->path()] {
    return async::Future<std::shared_ptr<PreferencesStore>>::value(PreferencesStore::load(file));
  });
  runUntilComplete(reread->load());
  EXPECT_EQ(reread->themeMode(), ThemeMode::light);
  EXPECT_EQ(reread->storedPrimaryColor(), std::nullopt);
}

// Starts the second change while the first may still be under way and waits only for the second.
// The first must be done by then, and both the theme and the store must hold the later value.
TEST_F(ThemeControllerTest, QuickSettersEndOnTheLastValue) {
  auto controller = controllerWith({});
  auto first = controller->setThemeMode(ThemeMode::dark);
  auto second = controller->setThemeMode(ThemeMode::light);
  runUntilComplete(second);
  EXPECT_TRUE(first.isDone());
  EXPECT_EQ(controller->themeMode(), ThemeMode::light);
  EXPECT_EQ(store->getString("theme_mode"), "light");
}

TEST_F(ThemeControllerTest, FailedWriteLeavesTheThemeAsItWas) {
  // A file inside a regular file cannot be written.
  const auto blocker = folder / "blocker";
  // The temporary stream creates the file and closes it at the end of the statement. A path below
  // it then has a regular file where a folder is needed.
  std::ofstream(blocker) << "";
  auto controller = controllerWith({}, blocker / "preferences.json");
  // The failure travels through the setter's future and is thrown by the wait. The signal count of
  // 0 at the end shows that the theme did not change even for a moment.
  EXPECT_ANY_THROW(runUntilComplete(controller->setThemeMode(ThemeMode::dark)));
  EXPECT_EQ(controller->themeMode(), ThemeMode::system);
  EXPECT_ANY_THROW(runUntilComplete(controller->setPrimaryColor(Color::fromArgb(0xFF000000))));
  EXPECT_EQ(controller->primaryColor(), std::nullopt);
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(ThemeControllerTest, SystemAccentStandsInOnlyWhileNoColourIsStored) {
  auto controller = controllerWith({});
  runUntilComplete(controller->load());
  rebuilds = 0;

  const Color accent = Color::fromArgb(0xFF00BCD4);
  controller->setSystemAccentColor(accent);
  const auto accentPrimary = color::rainbowScheme(0xFF00BCD4, color::Brightness::light).primary;
  // The accent is not used as it is: it seeds a scheme, and that scheme's light primary becomes
  // the colour.
  EXPECT_EQ(controller->primaryColor(), Color::fromArgb(accentPrimary));
  EXPECT_EQ(rebuilds, 1);

  runUntilComplete(controller->setPrimaryColor(Color::fromArgb(0xFFE53935)));
  EXPECT_EQ(controller->primaryColor(), Color::fromArgb(0xFFE53935));
  rebuilds = 0;
  controller->setSystemAccentColor(Color::fromArgb(0xFF2E7D32));
  // A stored colour hides the accent, so a new accent gives no signal. It is still remembered:
  // once the stored colour is cleared, the check below expects the scheme of the newer accent.
  EXPECT_EQ(rebuilds, 0);

  runUntilComplete(controller->setPrimaryColor(std::nullopt));
  EXPECT_EQ(controller->primaryColor(),
            Color::fromArgb(color::rainbowScheme(0xFF2E7D32, color::Brightness::light).primary));
  controller->setSystemAccentColor(std::nullopt);
  EXPECT_EQ(controller->primaryColor(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::app
