// The update check against a release feed on the loopback server.

#include "app/utils/app_updater.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

constexpr const char* kFeed = "/api/v1/repos/vemko/tandrelchat/releases/latest";
// The tests offer build 11 as the newer one and build 10 as the one already installed.
constexpr std::int64_t kInstalled = 10;

// A release whose assets are these (name to path on the feed's server).
json release(const testing::FakeHomeserver& feed, const std::vector<std::pair<std::string, std::string>>& assets,
             json htmlUrl = "https://forge.example/vemko/tandrelchat/releases/v1.2.0") {
  json list = json::array();
  // The download addresses point back at the same fake server, so following an asset stays on the
  // loopback.
  for (const auto& [name, path] : assets) list.push_back({{"name", name}, {"browser_download_url", feed.url(path)}});
  return {{"assets", list}, {"html_url", htmlUrl}, {"tag_name", "v1.2.0"}};
}

// The description served as "linux.json". Its file name must match an asset of the release for the
// build to count, and the default matches the archive that offer() lists.
json build(std::int64_t number, std::string file = "tandrelchat.tar.gz") {
  return {{"file", file}, {"version", "1.2.0"}, {"build", number}, {"sha256", "00"}, {"size", 1234}};
}

// Gives each test its own preferences file and a list of the addresses the updater asked to open,
// so no browser is started.
class AppUpdaterTest : public ::testing::Test {
 protected:
  AppUpdaterTest() {
    // The settings are static and outlive a test, so they are unloaded before loading from this
    // test's folder. The folder member already exists when the constructor body runs.
    AppSettings::unload();
    runUntilComplete(AppSettings::init(dir.path() / "preferences.json"));
  }
  ~AppUpdaterTest() override { AppSettings::unload(); }

  AppUpdater::Options options(const testing::FakeHomeserver& feed) {
    return {.feedUrl = feed.url(kFeed), .installedBuild = kInstalled,
            .launchUrl = [this](const std::string& url) { launched.push_back(url); }};
  }
  // A feed offering build `number` with its "linux.json".
  void offer(testing::FakeHomeserver& feed, std::int64_t number) {
    // Lists both the description and the archive it names; with either one absent the check finds
    // no update.
    feed.on("GET", kFeed).reply(200, release(feed, {{"linux.json", "/linux.json"}, {"tandrelchat.tar.gz", "/t"}}));
    feed.on("GET", "/linux.json").reply(200, build(number));
  }

  testing::TempDir dir;
  std::vector<std::string> launched;
};

// Each case sets up a feed and gives either the expected result or the expected error text. A null
// error means the check must complete, with or without an update.
TEST_F(AppUpdaterTest, OnlyANewerBuildOfTheFeedIsAnUpdateAndOtherStatusesFail) {
  const struct {
    const char* what;
    std::function<void(testing::FakeHomeserver&)> serve;
    std::optional<AppUpdate> update;
    const char* error;
  } cases[] = {
      {"no release", [](auto& feed) { feed.on("GET", kFeed).reply(404, {{"errors", json::array()}}); }, std::nullopt,
       nullptr},
      {"no linux.json",
       [](auto& feed) { feed.on("GET", kFeed).reply(200, release(feed, {{"windows.json", "/w"}})); }, std::nullopt,
       nullptr},
      {"newer build", [this](auto& feed) { offer(feed, 11); },
       AppUpdate{"1.2.0", 11, "https://forge.example/vemko/tandrelchat/releases/v1.2.0"}, nullptr},
      {"the installed build", [this](auto& feed) { offer(feed, kInstalled); }, std::nullopt, nullptr},
      {"its file is no asset",
       [](auto& feed) {
         // The build is newer, 11 against 10, but the archive named in its description is not
         // among the assets, so there is nothing to install.
         feed.on("GET", kFeed).reply(200, release(feed, {{"linux.json", "/linux.json"}}));
         feed.on("GET", "/linux.json").reply(200, build(11));
       },
       std::nullopt, nullptr},
      {"feed error", [](auto& feed) { feed.on("GET", kFeed).reply(500, json::object()); }, std::nullopt,
       "Hollex answered 500"},
      {"description error",
       [](auto& feed) {
         // The release itself is fine and only the second request fails. A 403 there is an error,
         // unlike a 404 for the release, which just means that none exists.
         feed.on("GET", kFeed).reply(200, release(feed, {{"linux.json", "/linux.json"}}));
         feed.on("GET", "/linux.json").reply(403, json::object());
       },
       std::nullopt, "Hollex answered 403"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps routes from leaking into the next one. It is declared
    // before the updater and so outlives it.
    testing::FakeHomeserver feed;
    c.serve(feed);
    AppUpdater updater(options(feed));
    if (c.error) {
      // Caught by hand instead of with EXPECT_THROW, because the message has to be compared too.
      try {
        runUntilComplete(updater.check());
        ADD_FAILURE() << c.what << ": no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.what;
      }
    } else {
      EXPECT_EQ(runUntilComplete(updater.check()), c.update) << c.what;
    }
  }
}

TEST_F(AppUpdaterTest, TheAutomaticCheckOffersANewerBuildOnlyLogsFailuresAndWaitsBeforeOfferingItAgain) {
  // Replaces the real clock, so the pause of several hours can be crossed by advancing it.
  async::ScopedFakeClock clock;
  testing::LogCapture logs;
  {
    testing::FakeHomeserver failing;
    failing.on("GET", kFeed).reply(500, json::object());
    AppUpdater updater(options(failing));
    // The automatic check completes normally even though the feed answers 500: the failure ends up
    // as a log warning and nothing is offered.
    runUntilComplete(updater.automaticCheck());
    EXPECT_EQ(updater.offered.value(), std::nullopt);
    EXPECT_EQ(logs.titles(matrix::Level::warning), std::vector<std::string>{"Unable to look for updates"});
  }
  testing::FakeHomeserver feed;
  offer(feed, 11);
  AppUpdater updater(options(feed));
  runUntilComplete(updater.automaticCheck());
  ASSERT_TRUE(updater.offered.value());
  EXPECT_EQ(updater.offered.value()->build, 11);

  // "Later": the same build comes back only after six hours.
  updater.dismissOffered();
  // One second short of the pause the build must still be held back. The next advance of one
  // second reaches the pause exactly, and that is enough for it to be offered again.
  clock->advance(AppUpdater::kReofferPause - std::chrono::seconds(1));
  runUntilComplete(updater.automaticCheck());
  EXPECT_EQ(updater.offered.value(), std::nullopt);
  clock->advance(std::chrono::seconds(1));
  runUntilComplete(updater.automaticCheck());
  EXPECT_TRUE(updater.offered.value());

  // Switched off: no automatic check at all.
  updater.dismissOffered();
  runUntilComplete(AppSettings::checkForUpdates.setItem(false));
  // Comparing the number of requests shows that the feed was not even asked, which an empty offer
  // alone would not prove.
  const auto asked = feed.requests().size();
  // The full pause passes first, so that only the switched-off setting can explain why nothing is
  // offered.
  clock->advance(AppUpdater::kReofferPause);
  runUntilComplete(updater.automaticCheck());
  EXPECT_EQ(feed.requests().size(), asked);
  EXPECT_EQ(updater.offered.value(), std::nullopt);
}

TEST_F(AppUpdaterTest, TheManualCheckSaysWhatItFoundAndUpdateOpensTheReleasePage) {
  auto l10n = std::make_shared<const l10n::L10nEn>();
  std::vector<std::string> snackBars;
  // Builds the surface the manual check talks to. Snack bars and their hiding go into one list, so
  // the tests can compare the order as well as the texts.
  const auto ui = [&](std::shared_ptr<PageDialogs> dialogs) {
    return UpdateCheckUi{.dialogs = std::move(dialogs),
                         .l10n = l10n,
                         .showSnackBar = [&](const std::string& text) { snackBars.push_back(text); },
                         .hideSnackBar = [&] { snackBars.push_back("(hidden)"); },
                         .mounted = [] { return true; }};
  };
  {
    testing::FakeHomeserver failing;
    failing.on("GET", kFeed).reply(500, json::object());
    AppUpdater updater(options(failing));
    runUntilComplete(updater.checkManually(ui(std::make_shared<testing::ScriptedDialogs>())));
    // The progress message is hidden before the outcome is shown. Unlike the automatic check, a
    // failure is told to the user.
    EXPECT_EQ(snackBars, (std::vector<std::string>{"Checking for updates…", "(hidden)", "Could not check for updates"}));
  }
  snackBars.clear();
  {
    testing::FakeHomeserver noBuild;
    // A release without assets has no description for this platform, and that is reported as up to
    // date, not as an error.
    noBuild.on("GET", kFeed).reply(200, release(noBuild, {}));
    AppUpdater updater(options(noBuild));
    runUntilComplete(updater.checkManually(ui(std::make_shared<testing::ScriptedDialogs>())));
    EXPECT_EQ(snackBars, (std::vector<std::string>{"Checking for updates…", "(hidden)", "TandrelChat is up to date"}));
  }
  snackBars.clear();
  testing::FakeHomeserver feed;
  offer(feed, 11);
  AppUpdater updater(options(feed));
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  // The answer is queued before the check starts; pressing OK is what leads to the release page
  // being opened.
  dialogs->pressOk();
  runUntilComplete(updater.checkManually(ui(dialogs)));
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0].title, "Update 1.2.0 available");
  EXPECT_EQ(launched, std::vector<std::string>{"https://forge.example/vemko/tandrelchat/releases/v1.2.0"});
  // The check on demand leaves the banner alone.
  EXPECT_EQ(updater.offered.value(), std::nullopt);
}

TEST_F(AppUpdaterTest, OnlyAnHttpOrHttpsReleasePageIsEverOpened) {
  testing::FakeHomeserver feed;
  AppUpdater updater(options(feed));
  // Only the last two may be opened. The others have a different scheme or, like "https:no-host",
  // the right scheme without a host. The scheme is compared without regard to case, and the
  // address is passed on as it was written.
  for (const char* page : {"file:///etc/passwd", "javascript:alert(1)", "tandrelchat://open/rooms/x",
                           "matrix:r/room:example.org", "https:no-host", "HTTPS://forge.example/r", "http://forge.example/r"}) {
    updater.install({.version = "1.2.0", .build = 11, .htmlUrl = page});
  }
  // An update without a page must open nothing, so the expected list stays at two entries.
  updater.install({.version = "1.2.0", .build = 11});
  EXPECT_EQ(launched, (std::vector<std::string>{"HTTPS://forge.example/r", "http://forge.example/r"}));

  // The offered one, through the banner's button.
  updater.offered.set(AppUpdate{.version = "1.2.0", .build = 11, .htmlUrl = "https://forge.example/r"});
  // Installing the offered update opens its page and also clears the offer, so the banner does not
  // stay.
  updater.installOffered();
  EXPECT_EQ(launched.back(), "https://forge.example/r");
  EXPECT_EQ(updater.offered.value(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::app
