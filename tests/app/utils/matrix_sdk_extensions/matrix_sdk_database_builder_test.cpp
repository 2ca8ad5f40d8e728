/*
 * Opens account databases through matrixSdkDatabaseBuilder with real files and a test keyring, and
 * checks what ends up on disk, in the keyring and in the notices. The tests prepare a state first
 * (no store, a plain one, one under a foreign key, a keyring that is absent or fails), run the
 * builder, then close the database before they examine its file. A marker row tells a store that
 * was kept from an empty one put in its place. Notices arrive asynchronously, so tests that expect
 * one wait for the setting that records it.
 */
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/utils/client_manager.hpp"
#include "engine/method_channel.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "plugins/channel_names.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/log_capture.hpp"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;
using testing::runUntilComplete;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DatabaseBuilderTest : public testing::KeyringAccountsTest {
 protected:
  // A store at the account's path holding one marker row; keyed unless `key` is empty.
  void writeStore(const std::string& name, const std::string& marker, const std::string& key = "") {
    // Uses the same path the builder will look at, so the builder meets this file as a store left
    // by an earlier run.
    const auto path = databasePath(name).string();
    // SQLite creates a missing file but not a missing folder.
    fs::create_directories(fs::path(path).parent_path());
    std::optional<matrix::SqliteEncryptionHelper> helper;
    if (!key.empty()) helper.emplace(path, key);
    // The key has to be applied inside the open callback, before anything else touches the
    // database: SQLCipher needs it ahead of the first read or write.
    auto sqlite = matrix::SqliteDatabase::open(path, [&](matrix::SqliteDatabase& db) {
      if (helper) helper->applyPragmaKey(db);
    });
    auto database = runUntilComplete(matrix::MatrixSdkDatabase::init(name, sqlite));
    runUntilComplete(database->cacheCustomObject("marker", marker));
    // Closing the last connection folds SQLite's write-ahead log into the main file, so tests can
    // compare the bytes of that one file afterwards.
    runUntilComplete(database->close());
  }

  // Empty when the row is absent, which is how a test recognises a store that was started afresh.
  static std::optional<std::string> markerOf(matrix::MatrixSdkDatabase& database) {
    auto cached = runUntilComplete(database.getCustomCacheObject("marker"));
    if (!cached) return std::nullopt;
    return cached->content.get<std::string>();
  }

  // Finds stores the builder moved away, by the name "<name>.sqlite.broken-" plus a suffix. The
  // -wal and -shm companions are left out so that one set-aside database counts once.
  std::vector<fs::path> setAsideFiles(const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(environment().supportFolder)) {
      const auto file = entry.path().filename().string();
      if (file.starts_with(name + ".sqlite.broken-") && !file.ends_with("-wal") && !file.ends_with("-shm")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // The keyring answers every call with a failure, as a locked one or a
  // broken D-Bus connection would.
  engine::HandlerRegistration failingKeyring() {
    return messenger.setHandler(plugins::channelOf(plugins::kSecureStorage), [](const engine::MethodCall&) {
      return async::Future<nlohmann::json>::error(
          engine::ChannelException("keyring_error", "Cannot unlock the default collection"));
    });
  }

  testing::LogCapture logs;
};

// With neither key nor database present, the builder has to create both, and the key it stores
// must be the one the file was encrypted with.
TEST_F(DatabaseBuilderTest, FirstStartMakesTheSharedKeyAndEncryptsTheNewDatabase) {
  const auto name = clientName("first");
  auto database = runUntilComplete(matrixSdkDatabaseBuilder(name));
  runUntilComplete(database->close());

  const auto key = runUntilComplete(keyring->read(environment().databaseKeyEntry));
  ASSERT_TRUE(key);
  // Base64 of 32 bytes: ten groups of three bytes give 40 characters, and the last two bytes give
  // three more and one "=", 44 in all.
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(key->back(), '=');
  // The URL variant of base64, with "-" and "_" where the common alphabet has "+" and "/".
  EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_TRUE(matrix::SqliteEncryptionHelper::rawKeyOf(*key)) << "32 bytes, handed to SQLCipher raw";
  const auto path = databasePath(name).string();
  EXPECT_FALSE(matrix::SqliteEncryptionHelper::isPlainSqliteFile(path));
  matrix::SqliteEncryptionHelper helper(path, *key);
  EXPECT_NO_THROW(matrix::SqliteDatabase::open(path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); }));
  EXPECT_TRUE(fs::is_directory(*environment().cacheFolder / kFileCacheFolderName));
  EXPECT_TRUE(notices().empty());
}

// Both builders start before either has finished, while the keyring is still empty. If each made
// its own key, the later write would replace the earlier one and leave one database under a key
// nobody holds.
TEST_F(DatabaseBuilderTest, AccountsOpenedAtOnceShareOneNewKey) {
  const auto a = clientName("a");
  const auto b = clientName("b");
  auto first = matrixSdkDatabaseBuilder(a);
  auto second = matrixSdkDatabaseBuilder(b);
  auto databases = {runUntilComplete(first), runUntilComplete(second)};
  for (const auto& database : databases) runUntilComplete(database->close());

  const auto key = runUntilComplete(keyring->read(environment().databaseKeyEntry));
  ASSERT_TRUE(key);
  for (const auto& name : {a, b}) {
    const auto path = databasePath(name).string();
    matrix::SqliteEncryptionHelper helper(path, *key);
    EXPECT_NO_THROW(
        matrix::SqliteDatabase::open(path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); }))
        << name << " is keyed with the key the keyring holds";
  }
}

TEST_F(DatabaseBuilderTest, APlainDatabaseIsEncryptedWithItsRowsKept) {
  const auto name = clientName("plain");
  writeStore(name, "kept");
  // Guards the premise: had the store been encrypted already, the check after the builder would
  // prove nothing.
  ASSERT_TRUE(matrix::SqliteEncryptionHelper::isPlainSqliteFile(databasePath(name).string()));

  auto database = runUntilComplete(matrixSdkDatabaseBuilder(name));
  EXPECT_EQ(markerOf(*database), "kept");
  runUntilComplete(database->close());
  EXPECT_FALSE(matrix::SqliteEncryptionHelper::isPlainSqliteFile(databasePath(name).string()));
  // Encrypting a plain store is a conversion, not a failure, so no broken copy may appear.
  EXPECT_TRUE(setAsideFiles(name).empty());
}

// Two rounds under one account name, because a fixed name for the set-aside file would pass the
// first round and lose data in the second.
TEST_F(DatabaseBuilderTest, ADatabaseThatDoesNotOpenWithTheKeyIsSetAsideAndNeverOverwritten) {
  const auto name = clientName("foreign");
  // The keyring already holds a key, so the builder tries this one on the file, which was written
  // with a different one.
  runUntilComplete(keyring->write(environment().databaseKeyEntry, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  std::vector<std::string> contents;
  for (const auto* marker : {"one", "two"}) {
    writeStore(name, marker, "another key");
    contents.push_back(readFile(databasePath(name)));
    auto database = runUntilComplete(matrixSdkDatabaseBuilder(name));
    EXPECT_EQ(markerOf(*database), std::nullopt) << "an empty store in its place";
    runUntilComplete(database->close());
    // Removes the empty replacement so that the next round's writeStore begins with a new file.
    fs::remove(databasePath(name));
  }

  auto aside = setAsideFiles(name);
  ASSERT_EQ(aside.size(), 2u) << "the second file did not replace the first";
  std::vector<std::string> asideContents;
  for (const auto& file : aside) asideContents.push_back(readFile(file));
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(contents.begin(), contents.end());
  std::sort(asideContents.begin(), asideContents.end());
  EXPECT_EQ(asideContents, contents);
  EXPECT_TRUE(notices().empty()) << "a set-aside file alone tells nobody";
}

TEST_F(DatabaseBuilderTest, WithoutAnyKeyringTheDatabaseIsPlainAndPrivateAndTheNoticeComesOnce) {
  registrar.reset();
  const auto name = clientName("nokeyring");
  auto database = runUntilComplete(matrixSdkDatabaseBuilder(name));
  runUntilComplete(database->close());
  // The builder's future can complete before the notice is out; the setting marks that it was
  // given.
  runUntil([] { return AppSettings::noEncryptionWarningShown.value(); });

  const auto path = databasePath(name).string();
  EXPECT_TRUE(matrix::SqliteEncryptionHelper::isPlainSqliteFile(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Reading also uses the notices up: one is found here, and the later call must find none.
  auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "Database encryption is not supported on this platform");

  // The next start without a keyring says nothing.
  database = runUntilComplete(matrixSdkDatabaseBuilder(name));
  runUntilComplete(database->close());
  // Gives a late second notice the chance to arrive before its absence is checked.
  testing::pumpEventQueue();
  EXPECT_TRUE(notices().empty());
}

// A failing keyring differs from an absent one: the key may still exist, so the encrypted file
// must be neither replaced nor set aside.
TEST_F(DatabaseBuilderTest, AnEncryptedDatabaseIsKeptWhenTheKeyringFails) {
  const auto name = clientName("locked");
  writeStore(name, "precious", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const auto before = readFile(databasePath(name));
  auto failing = failingKeyring();

  // getClients learns from this list which accounts to open, so the name has to be there first.
  runUntilComplete(ClientManager::addClientNameToStore(name, store));
  auto clients = runUntilComplete(ClientManager::getClients(store));
  EXPECT_TRUE(clients.empty()) << "the account stays signed out for this run";
  EXPECT_EQ(store->getStringList(ClientManager::clientNamespace), std::vector<std::string>{name})
      << "and is opened again at the next start";
  // Comparing all bytes also catches a file rewritten in place, which a check for existence would
  // miss.
  EXPECT_EQ(readFile(databasePath(name)), before);
  EXPECT_TRUE(setAsideFiles(name).empty());
  runUntil([] { return AppSettings::noEncryptionWarningShown.value(); });
  std::vector<std::string> titles;
  for (const auto& notice : notices()) titles.push_back(notice.title);
  // The order in which the two notices arrive is not part of the rule.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"An error occured while init the app",
                                              "Database encryption is not supported on this platform"}));
}

}  // namespace
}  // namespace tandrel::app
