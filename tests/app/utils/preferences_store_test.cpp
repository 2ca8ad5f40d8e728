/*
 * Runs PreferencesStore on real files in a fresh temporary folder. Tests load a store from a path,
 * change it through setters that return a future for the disk write, and often load a second store
 * from the same path to see what reached the file. Values change in memory at once and the write
 * follows, so a future must be run to completion before the file is examined. The log is shared by
 * the whole process, so its kept events are cleared around each test.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/utils/preferences_store.hpp"
#include "matrix/api/utils/logs.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::runUntilComplete;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("prefs-XXXXXX", nullptr);
    // The path copies the characters, so the GLib string can be freed right after.
    folder = dir;
    g_free(dir);
    // The parent folder is deliberately not created: the first write has to make it.
    file = folder / "net.vemko.tandrelchat" / "preferences.json";
    logs.clearKeptEvents();
    // A sink that discards everything keeps the expected errors out of the test output; the kept
    // events are still recorded.
    logs.setSink([](std::string_view) {});
  }
  void TearDown() override {
    logs.setSink({});
    logs.clearKeptEvents();
    std::filesystem::remove_all(folder);
  }

  // Lists the folder of the preferences file, that file included. Throws if the folder does not
  // exist yet, so call it only after a write or after creating the folder.
  std::vector<std::filesystem::path> filesBeside() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      found.push_back(entry.path());
    }
    return found;
  }

  matrix::Logs& logs = matrix::Logs::instance();
  std::filesystem::path folder;
  std::filesystem::path file;
};

TEST_F(PreferencesStoreTest, ValuesKeepTheirTypesAcrossARestart) {
  auto store = PreferencesStore::load(file);
  EXPECT_TRUE(store->getKeys().empty());
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing to write yet";

  runUntilComplete(store->setBool("b", false));
  // Above the 32-bit signed limit of 2147483647, so a narrower integer on the way to disk or back
  // would change it.
  runUntilComplete(store->setInt("i", 4283835834));
  runUntilComplete(store->setInt("negative", -7));
  runUntilComplete(store->setDouble("whole", 1.0));
  runUntilComplete(store->setDouble("d", 1.5));
  runUntilComplete(store->setString("s", "h\xc3\xa9llo \"quoted\""));
  runUntilComplete(store->setStringList("l", {"one", "", "three"}));
  // An empty list must come back as a list with no elements, not as an absent value like the one
  // below.
  runUntilComplete(store->setStringList("empty", {}));

  auto again = PreferencesStore::load(file);
  EXPECT_EQ(again->getBool("b"), false);
  EXPECT_EQ(again->getInt("i"), 4283835834);
  EXPECT_EQ(again->getInt("negative"), -7);
  EXPECT_EQ(again->getDouble("whole"), 1.0) << "a whole double must stay a double";
  EXPECT_EQ(again->getDouble("d"), 1.5);
  EXPECT_EQ(again->getString("s"), "h\xc3\xa9llo \"quoted\"");
  EXPECT_EQ(again->getStringList("l"), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(again->getStringList("empty"), std::vector<std::string>{});
  EXPECT_EQ(again->getBool("absent"), std::nullopt);
  EXPECT_EQ(again->getKeys().size(), 8u);
}

// Runs every reader against every key, 5 by 9. Only the reader whose label equals the key may
// succeed, so the labels must match the keys in the JSON. "mixed", "null", "object" and "huge"
// match no reader and must fail for all five.
TEST_F(PreferencesStoreTest, TypedReadsFailOnAValueOfAnotherType) {
  std::filesystem::create_directories(file.parent_path());
  // The "huge" number is 2^64 - 1, valid JSON but beyond a signed 64-bit integer; reading it has
  // to fail instead of wrapping to -1.
  std::ofstream(file) << R"({"bool": true, "int": 3, "double": 3.5, "text": "x",
      "list": ["a"], "mixed": ["a", 1], "null": null, "object": {}, "huge": 18446744073709551615})";
  auto store = PreferencesStore::load(file);

  using Read = std::function<void(const std::string&)>;
  const std::vector<std::pair<std::string, Read>> readers = {
      {"bool", [&](const std::string& k) { (void)store->getBool(k); }},
      {"int", [&](const std::string& k) { (void)store->getInt(k); }},
      {"double", [&](const std::string& k) { (void)store->getDouble(k); }},
      {"text", [&](const std::string& k) { (void)store->getString(k); }},
      {"list", [&](const std::string& k) { (void)store->getStringList(k); }},
  };
  const std::vector<std::string> keys = {"bool", "int", "double", "text", "list", "mixed", "null", "object", "huge"};
  for (const auto& [type, read] : readers) {
    for (const auto& key : keys) {
      SCOPED_TRACE(type + " read of " + key);
      if (key == type) {
        EXPECT_NO_THROW(read(key));
      } else {
        EXPECT_THROW(read(key), PreferenceTypeError);
      }
    }
  }
}

// Starts 22 writes without waiting for any. The writes may not overtake each other on disk: an
// older state landing last would bring back a smaller counter or the removed name.
TEST_F(PreferencesStoreTest, ChangesAreSeenAtOnceAndTheFileEndsWithTheLatest) {
  auto store = PreferencesStore::load(file);
  std::vector<async::Future<void>> writes;
  for (int i = 0; i < 20; ++i) writes.push_back(store->setInt("counter", i));
  writes.push_back(store->setString("name", "first"));
  writes.push_back(store->remove("name"));
  EXPECT_EQ(store->getInt("counter"), 19) << "a change must be visible before it is on disk";
  EXPECT_FALSE(store->containsKey("name"));
  for (auto& write : writes) runUntilComplete(write);

  auto again = PreferencesStore::load(file);
  EXPECT_EQ(again->getInt("counter"), 19);
  EXPECT_FALSE(again->containsKey("name"));
}

TEST_F(PreferencesStoreTest, TheFileIsPrivateAndNoTemporaryFileStays) {
  auto store = PreferencesStore::load(file);
  runUntilComplete(store->setString("secretish", "value"));
  // The second write replaces an existing file, so the mode and the absence of leftovers are
  // checked for that case as well.
  runUntilComplete(store->setString("secretish", "other"));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(filesBeside(), std::vector<std::filesystem::path>{file});
}

TEST_F(PreferencesStoreTest, AFailedWriteFailsItsFuture) {
  // The store's folder cannot be made: a file stands where it should be.
  std::ofstream(folder / "blocked") << "x";
  // A regular file cannot contain anything, so creating the folder fails whatever rights the test
  // runs with, even as root.
  auto store = PreferencesStore::load(folder / "blocked" / "preferences.json");
  EXPECT_THROW(runUntilComplete(store->setBool("b", true)), std::system_error);
  // The value stays in memory although it never reached the disk; a failed write is not rolled
  // back.
  EXPECT_EQ(store->getBool("b"), true);
  // JSON has no notation for NaN. This one is refused before it is stored, unlike the failed write
  // above, so the key stays absent.
  EXPECT_THROW(runUntilComplete(store->setDouble("nan", std::nan(""))), std::invalid_argument);
  EXPECT_FALSE(store->containsKey("nan"));
}

// Contents that are not a JSON object must not be lost or overwritten: the file is renamed, one
// error is logged and the store begins empty. Valid JSON of the wrong shape, such as an array, is
// treated the same way. The binary case passes its length of 11 because the text holds a zero byte
// that would otherwise end it.
TEST_F(PreferencesStoreTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"truncated", R"({"chat.quorvel.renderHtml": tr)"},
      {"empty", ""},
      {"not an object", R"(["a", "b"])"},
      {"binary", std::string("\xff\xfe\x00\x01garbage", 11)},
  };
  for (const auto& [label, bytes] : contents) {
    SCOPED_TRACE(label);
    // Clears what the previous case left, since the file counts below assume a folder of its own.
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    logs.clearKeptEvents();

    auto store = PreferencesStore::load(file);
    EXPECT_TRUE(store->getKeys().empty());
    ASSERT_EQ(logs.keptEvents().size(), 1u);
    EXPECT_EQ(logs.keptEvents()[0].level, matrix::Level::error);

    auto beside = filesBeside();
    // Exactly one entry means the file was moved, not copied, and that loading alone writes no new
    // one.
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_NE(beside[0].filename().string().find("preferences.json.unreadable-"), std::string::npos);
    EXPECT_EQ(readFile(beside[0]), bytes);
    EXPECT_NE(logs.keptEvents()[0].title.find(beside[0].string()), std::string::npos)
        << "the log must say where the file went";

    // Writing makes a new file; the kept one stays as it was.
    runUntilComplete(store->setBool("fresh", true));
    EXPECT_EQ(PreferencesStore::load(file)->getBool("fresh"), true);
    EXPECT_EQ(readFile(beside[0]), bytes);
    EXPECT_EQ(filesBeside().size(), 2u);
  }
}

// Absence is the normal first start, so unlike an unreadable file it leaves no error in the log.
TEST_F(PreferencesStoreTest, AMissingFileIsAFreshStartWithoutComplaint) {
  auto store = PreferencesStore::load(file);
  EXPECT_TRUE(store->getKeys().empty());
  EXPECT_TRUE(logs.keptEvents().empty());
}

}  // namespace
}  // namespace tandrel::app
