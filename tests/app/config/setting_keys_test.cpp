/*
 * Tests the typed settings against a real preferences file in a temporary folder: first start,
 * migration, wrong types, writes, reset and a corrupt file. AppSettings and the log are shared by
 * the whole process, so the fixture unloads the one and empties the other around each test.
 * Unloading and starting again on the same file plays the part of an app restart. Most checks
 * compare three things: the value read, the events logged and what a separately loaded store finds
 * on disk.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/utils/platform_infos.hpp"
#include "matrix/api/utils/logs.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntilComplete;

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GLib replaces the X's to make a new folder for each test and returns a string that the
    // caller has to free.
    gchar* dir = g_dir_make_tmp("settings-XXXXXX", nullptr);
    folder = dir;
    g_free(dir);
    file = folder / "preferences.json";
    AppSettings::unload();
    logs.clearKeptEvents();
    // The sink swallows the output, while keptEvents still records each event for the checks.
    logs.setSink([](std::string_view) {});
  }
  void TearDown() override {
    // Work still queued may touch the store or its file, so it runs before the store is unloaded
    // and the folder removed.
    pumpEventQueue();
    AppSettings::unload();
    logs.setSink({});
    logs.clearKeptEvents();
    std::filesystem::remove_all(folder);
  }

  // The file as an earlier run left it.
  void previousRunLeft(const std::string& json) { std::ofstream(file) << json; }

  // Blocks until the store is loaded. While one is loaded, init returns that same store, so a test
  // that wants the file read again has to call unload first.
  std::shared_ptr<PreferencesStore> start() { return runUntilComplete(AppSettings::init(file)); }

  std::vector<std::string> loggedTitles() const {
    std::vector<std::string> titles;
    for (const auto& event : logs.keptEvents()) titles.push_back(event.title);
    return titles;
  }

  matrix::Logs& logs = matrix::Logs::instance();
  std::filesystem::path folder;
  std::filesystem::path file;
};

TEST_F(AppSettingsTest, MembersHaveTheirKeysInOrder) {
  const auto& members = AppSettings::members();
  ASSERT_EQ(members.size(), 56u);
  // A set drops duplicates, so the count of 56 also proves that each key is unique.
  std::set<std::string_view> keys;
  for (const auto& member : members) keys.insert(AppSettings::base(member).key());
  EXPECT_EQ(keys.size(), 56u) << "two settings share a key";

  // A few positions pin the order of the list; a setting inserted in the middle shifts the later
  // ones and fails here.
  EXPECT_EQ(AppSettings::base(members.front()).name(), "textMessageMaxLength");
  EXPECT_EQ(AppSettings::base(members[15]).name(), "fontSizeFactor");
  // Keys are compared letter by letter because users' files hold them in this form. Under a
  // changed spelling, a stored value would no longer be found.
  EXPECT_EQ(AppSettings::base(members[50]).key(), "chat.quorvel.auto_send_eror_reports");
  EXPECT_EQ(AppSettings::base(members.back()).key(), "chat.quorvel.fallback_live_kit_instance");
  EXPECT_EQ(AppSettings::shareKeysWith.key(), "chat.quorvel.share_keys_with_2");
  EXPECT_EQ(AppSettings::iosKeepAlive.key(), "net.vemko.tandrelchat.ios_keep_alive");
  EXPECT_EQ(AppSettings::renderHtml.toString(), "AppSettings.renderHtml");
  EXPECT_EQ(AppSettings::logoUrl.defaultValue(), std::string(AppSettings::website.defaultValue()) + "/assets/favicon.png");
  EXPECT_EQ(AppSettings::defaultHomeserver.defaultValue(), "matrix.org");
  EXPECT_EQ(AppSettings::doubleTapReaction.defaultValue(), "\xe2\x9d\xa4\xef\xb8\x8f");
}

TEST_F(AppSettingsTest, AFreshInstallation) {
  auto store = start();
  // This true is written at the first start; the setting's own default is false, as the reset test
  // shows.
  EXPECT_TRUE(AppSettings::sendOnEnter.value());
  EXPECT_FALSE(AppSettings::doubleTapToReact.value());
  EXPECT_EQ(AppSettings::autoSendErrorReports.value(), std::nullopt);
  EXPECT_TRUE(AppSettings::knownErrorHashes.value().empty());
  // The number is above 2147483647, so the setting needs more than a signed 32-bit integer.
  EXPECT_EQ(AppSettings::colorSchemeSeedInt.value(), 4283835834);
  EXPECT_EQ(AppSettings::fontSizeFactor.value(), 1.0);
  EXPECT_EQ(AppSettings::applicationName.value(), "TandrelChat");
  EXPECT_EQ(AppSettings::shareKeysWith.value(), "all");
  EXPECT_EQ(AppSettings::sendTimelineEventTimeout.value(), 15);
  EXPECT_EQ(PlatformInfos::appDisplayName(), "TandrelChat linux");
  // The streamed title is evaluated only when the check fails, and then the list has an event, so
  // front() is not called on an empty one.
  EXPECT_TRUE(logs.keptEvents().empty()) << logs.keptEvents().front().title;

  // The two first-start values are on disk, nothing else.
  auto onDisk = PreferencesStore::load(file);
  EXPECT_EQ(onDisk->getKeys(),
            (std::vector<std::string>{"chat.quorvel.double_tap_to_react", "chat.quorvel.send_on_enter"}));
  EXPECT_EQ(runUntilComplete(AppSettings::init(file)), store) << "a second init loads again";
}

TEST_F(AppSettingsTest, FirstStartValuesDoNotOverrideTheUsersChoice) {
  previousRunLeft(R"({"chat.quorvel.send_on_enter": false, "chat.quorvel.double_tap_to_react": true})");
  start();
  // Both stored values are the opposite of the first-start ones, so an overwrite would show in
  // either.
  EXPECT_FALSE(AppSettings::sendOnEnter.value());
  EXPECT_TRUE(AppSettings::doubleTapToReact.value());
}

TEST_F(AppSettingsTest, AValueOfAnotherTypeUnderAFirstStartKeyIsOverwritten) {
  // Neither the text "yes" nor the number 1 counts as a boolean. Such an entry is treated like a
  // missing one, and replaced without a log event.
  previousRunLeft(R"({"chat.quorvel.send_on_enter": "yes", "chat.quorvel.double_tap_to_react": 1})");
  start();
  EXPECT_TRUE(AppSettings::sendOnEnter.value());
  EXPECT_FALSE(AppSettings::doubleTapToReact.value());
  EXPECT_TRUE(logs.keptEvents().empty());
}

TEST_F(AppSettingsTest, FontSizeStoredAsTextIsMigrated) {
  struct Case {
    std::string stored;
    std::optional<double> onDisk;
  };
  // The whole text has to be a number, apart from spaces around it: " 2 " gives 2.0, but "1.5x" is
  // dropped instead of being read as 1.5. A text that cannot be converted leaves no entry, so the
  // default of 1.0 applies.
  const std::vector<Case> cases = {{"\"1.5\"", 1.5}, {"\"abc\"", std::nullopt}, {"\" 2 \"", 2.0},
                                   {"\"1.5x\"", std::nullopt}, {"\"\"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Without this, init would hand back the store of the previous case and never read the new
    // file.
    AppSettings::unload();
    logs.clearKeptEvents();
    previousRunLeft(R"({"chat.quorvel.font_size_factor": )" + c.stored + "}");
    start();
    EXPECT_EQ(AppSettings::fontSizeFactor.value(), c.onDisk.value_or(1.0));
    EXPECT_EQ(loggedTitles(), std::vector<std::string>{"Migrate wrong datatype for fontSizeFactor!"});
    auto onDisk = PreferencesStore::load(file);
    EXPECT_EQ(onDisk->getDouble("chat.quorvel.font_size_factor"), c.onDisk);
  }
}

TEST_F(AppSettingsTest, AWrongTypedValueIsLoggedOnceRemovedAndReadAsDefault) {
  // Types are strict: 0 is no boolean, the integer 2 is no double, and one number among the texts
  // spoils the whole list.
  previousRunLeft(R"({"chat.quorvel.renderHtml": 0, "chat.quorvel.font_size_factor": 2,
                      "chat.quorvel.known_crash_hashes": ["a", 3]})");
  start();
  EXPECT_TRUE(AppSettings::renderHtml.value());
  // Only renderHtml has been read so far, so there is one event: the type is checked on reading,
  // not at the start.
  ASSERT_EQ(logs.keptEvents().size(), 1u);
  EXPECT_EQ(logs.keptEvents()[0].title,
            "Unable to fetch chat.quorvel.renderHtml from storage. Removing entry...");
  EXPECT_EQ(logs.keptEvents()[0].level, matrix::Level::error);
  EXPECT_TRUE(logs.keptEvents()[0].exception.has_value());
  EXPECT_TRUE(AppSettings::renderHtml.value());
  EXPECT_EQ(logs.keptEvents().size(), 1u) << "the second read must be silent";

  EXPECT_EQ(AppSettings::fontSizeFactor.value(), 1.0);
  EXPECT_TRUE(AppSettings::knownErrorHashes.value().empty());
  EXPECT_EQ(logs.keptEvents().size(), 3u);

  // Reading a value does not wait for the removal it triggers. The queue is run and one more write
  // awaited, so that the removals have reached the file before it is loaded.
  pumpEventQueue();
  runUntilComplete(AppSettings::store()->setBool("flush", true));
  auto onDisk = PreferencesStore::load(file);
  EXPECT_FALSE(onDisk->containsKey("chat.quorvel.renderHtml"));
  EXPECT_FALSE(onDisk->containsKey("chat.quorvel.font_size_factor"));
  EXPECT_FALSE(onDisk->containsKey("chat.quorvel.known_crash_hashes"));
}

TEST_F(AppSettingsTest, ReadsBeforeInitFallBackToDefaults) {
  EXPECT_TRUE(AppSettings::renderHtml.value());
  EXPECT_EQ(AppSettings::applicationName.value(), "TandrelChat");
  // Each of the two reads logs an event, yet still gives a usable default. Writing without a store
  // throws instead, as the value would be lost.
  EXPECT_EQ(logs.keptEvents().size(), 2u);
  EXPECT_THROW(runUntilComplete(AppSettings::renderHtml.setItem(false)), async::StateError);
}

TEST_F(AppSettingsTest, WritesAreReadBackAndSurviveARestart) {
  start();
  runUntilComplete(AppSettings::applicationName.setItem("Chat"));
  runUntilComplete(AppSettings::autoSendErrorReports.setItem(false));
  runUntilComplete(AppSettings::fontSizeFactor.setItem(1.25));
  runUntilComplete(AppSettings::knownErrorHashes.setItem({"h1", "h2"}));
  runUntilComplete(AppSettings::messagePreviewMaxLines.setItem(3));
  EXPECT_EQ(PlatformInfos::appDisplayName(), "Chat linux");

  AppSettings::unload();
  start();
  EXPECT_EQ(AppSettings::applicationName.value(), "Chat");
  // The stored false has to stay distinct from the unset state, which reads as nullopt.
  EXPECT_EQ(AppSettings::autoSendErrorReports.value(), false);
  EXPECT_EQ(AppSettings::fontSizeFactor.value(), 1.25);
  EXPECT_EQ(AppSettings::knownErrorHashes.value(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(AppSettings::messagePreviewMaxLines.value(), 3);
}

TEST_F(AppSettingsTest, ResetBringsBackEveryDefaultUntilTheNextStart) {
  start();
  for (const auto& member : AppSettings::members()) {
    // The members are a variant of pointers to different setting types, and setItem takes another
    // type for each. The constexpr branches compile only the matching call, with a value that
    // differs from the default: a flipped boolean, or an integer one higher.
    std::visit(
        [](const auto* setting) {
          using S = std::remove_cvref_t<decltype(*setting)>;
          if constexpr (std::is_same_v<S, BoolSetting>) runUntilComplete(setting->setItem(!setting->defaultValue()));
          if constexpr (std::is_same_v<S, NullableBoolSetting>) runUntilComplete(setting->setItem(true));
          if constexpr (std::is_same_v<S, IntSetting>) runUntilComplete(setting->setItem(setting->defaultValue() + 1));
          if constexpr (std::is_same_v<S, DoubleSetting>) runUntilComplete(setting->setItem(2.5));
          if constexpr (std::is_same_v<S, StringSetting>) runUntilComplete(setting->setItem("changed"));
          if constexpr (std::is_same_v<S, StringListSetting>) runUntilComplete(setting->setItem({"changed"}));
        },
        member);
  }
  // An entry in the same store that belongs to no setting; the reset has to leave it alone.
  runUntilComplete(AppSettings::store()->setString("theme_mode", "dark"));

  runUntilComplete(AppSettings::reset());
  for (const auto& member : AppSettings::members()) {
    std::visit(
        [](const auto* setting) {
          SCOPED_TRACE(setting->toString());
          using S = std::remove_cvref_t<decltype(*setting)>;
          if constexpr (std::is_same_v<S, NullableBoolSetting>) {
            EXPECT_EQ(setting->value(), std::nullopt);
          } else {
            EXPECT_EQ(setting->value(), setting->defaultValue());
          }
        },
        member);
  }
  EXPECT_FALSE(AppSettings::sendOnEnter.value()) << "the first-start value must wait for the next start";
  EXPECT_EQ(AppSettings::store()->getString("theme_mode"), "dark") << "not a setting";

  auto onDisk = PreferencesStore::load(file);
  // The reset removes the keys rather than writing the defaults into them, so only the foreign
  // entry is left in the file.
  EXPECT_EQ(onDisk->getKeys(), std::vector<std::string>{"theme_mode"});

  AppSettings::unload();
  start();
  // With its key gone, the setting looks like one on a fresh installation, so the next start
  // writes the first-start value again.
  EXPECT_TRUE(AppSettings::sendOnEnter.value());
}

TEST_F(AppSettingsTest, ACorruptPreferencesFileStartsWithDefaultsAndIsKept) {
  // The JSON breaks off inside the second key. The first entry is complete, yet it is not rescued:
  // the name reads as the default.
  previousRunLeft(R"({"chat.quorvel.application_name": "Mine", "chat.quorvel.send_on)");
  start();
  EXPECT_EQ(AppSettings::applicationName.value(), "TandrelChat");
  EXPECT_TRUE(AppSettings::sendOnEnter.value());
  ASSERT_EQ(logs.keptEvents().size(), 1u);
  EXPECT_EQ(logs.keptEvents()[0].level, matrix::Level::error);
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Matched by prefix, as the rest of the name is left open. Exactly one copy must exist, so the
    // user's data can still be recovered by hand.
    if (entry.path().filename().string().starts_with("preferences.json.unreadable-")) ++kept;
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace tandrel::app
