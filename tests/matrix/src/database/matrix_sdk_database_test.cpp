/*
 * Checks how MatrixSdkDatabase creates, migrates, clears, exports and deletes the store of one
 * account, and how it keeps the client record in step with a keyring. The fixture opens the
 * database file but no store, so a test can first lay down the tables and rows of an older version
 * and then let init() find them. Results are read through the store, by SQL from the tables and
 * from the entries of a fake keyring. Values changed by SQL behind an open store are read back by
 * SQL or through a store opened afterwards.
 */
#include "matrix/src/database/matrix_sdk_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::async::Future;
using tandrel::testing::FakeSecureStorage;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using StringMap = std::map<std::string, std::string>;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { database = SqliteDatabase::open(dir.file("account.sqlite")); }

  // The name "account" becomes part of the keyring entries, as in "client_data_account". Without a
  // converter the migration still builds the key lists, with the store's default conversion.
  std::shared_ptr<MatrixSdkDatabase> initStore(std::shared_ptr<SecureStorage> keyring = nullptr,
                                               LegacyDeviceKeysConverter converter = nullptr) {
    return runUntilComplete(MatrixSdkDatabase::init("account", database, dir.path() / "cache",
                                                    10'000'000, std::move(keyring),
                                                    std::move(converter)));
  }

  // Creates the tables by hand, so that old rows can be written before init() runs. The names come
  // from the store's own list, so a table added there is created here too. SQLite accepts NULL in
  // a text primary key unless NOT NULL is given.
  void createTables() {
    for (const auto name : MatrixSdkDatabase::tableNames()) {
      database->execute("CREATE TABLE IF NOT EXISTS " + std::string(name) +
                        " (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
    }
  }

  // Writes past the store and its caches. This suits rows laid down before init() or checked again
  // by SQL.
  void writeRaw(const std::string& table, const std::string& key, const std::string& value) {
    database->execute("INSERT OR REPLACE INTO " + table + " (k, v) VALUES (?, ?)", {key, value});
  }

  // Gives nullopt for a missing row, which lets a test tell an absent key from an empty value.
  std::optional<std::string> stored(const std::string& table, const std::string& key) {
    const auto rows = database->query("SELECT v FROM " + table + " WHERE k = ?", {key}).rows;
    if (rows.empty()) return std::nullopt;
    return std::get<std::string>(rows[0][0]);
  }

  // SQLite returns the count as a signed 64-bit integer. The cast lets it be compared with sizes
  // and unsigned literals.
  std::size_t rowCount(const std::string& table) {
    return static_cast<std::size_t>(
        std::get<std::int64_t>(database->query("SELECT count(*) FROM " + table).rows[0][0]));
  }

  // A database as an older release left it: rooms and events, a batch token,
  // a cached object, two inbound sessions and keys in the older tables.
  void seedOldStore(const std::optional<std::string>& version) {
    createTables();
    // Without a version the row is left out altogether, which init() treats like a new database.
    if (version) writeRaw("box_client", "version", *version);
    writeRaw("box_client", "user_id", "@alice:example.org");
    writeRaw("box_client", "prev_batch", "s123");
    writeRaw("box_client", "sync_filter_id", "7");
    // Cached objects share the client table with the session and are told apart by the prefix
    // "custom_cache_".
    writeRaw("box_client", "custom_cache_metadata", R"({"saved_at":1,"content":{}})");
    writeRaw("box_rooms", "!room:example.org", R"({"id":"!room:example.org"})");
    writeRaw("box_events", "!room:example.org|$event", R"({"event_id":"$event"})");
    // One session still waits for its upload and one is done, so a migration that ignores the flag
    // would queue one too many.
    writeRaw("box_inbound_group_session", "waiting",
             R"({"room_id":"!room:example.org","session_id":"waiting","uploaded":false})");
    writeRaw("box_inbound_group_session", "done",
             R"({"room_id":"!room:example.org","session_id":"done","uploaded":true})");
    // This row makes the migration convert the keys of @bob. A user without such a row gets no
    // list.
    writeRaw("box_user_device_keys_outdated", "@bob:example.org", "true");
    // The key joins user and device with "|". The last sent message is JSON text inside the JSON
    // of the row, hence the escaped quotes.
    writeRaw("box_user_device_keys", "@bob:example.org|BOBDEVICE",
             R"({"user_id":"@bob:example.org","device_id":"BOBDEVICE","content":"{}",)"
             R"("verified":false,"blocked":false,"last_sent_message":"{\"type\":\"m.dummy\"}"})");
    // "@bobby:example.org" begins with the same letters as "@bob:example.org" but is another user.
    // A lookup by a prefix without its end would mix up their keys.
    writeRaw("box_user_device_keys", "@bobby:example.org|OTHER",
             R"({"user_id":"@bobby:example.org","device_id":"OTHER","content":"{}"})");
    writeRaw("box_cross_signing_keys", "@bob:example.org|masterkey",
             R"({"user_id":"@bob:example.org","public_key":"masterkey","content":"{}"})");
  }

  // Declared first, so the capture is in place before the database is opened and lasts until the
  // other members are gone.
  tandrel::testing::LogCapture logs;
  TempDir dir;
  std::shared_ptr<SqliteDatabase> database;
};

TEST_F(StoreTest, ANewDatabaseGetsEveryTableAndTheCurrentVersion) {
  auto store = initStore();
  EXPECT_EQ(stored("box_client", "version"), "12");
  // The client table already holds the version row, but that alone does not make a client.
  EXPECT_EQ(runUntilComplete(store->getClient()), std::nullopt);
  std::set<std::string> tables;
  for (const auto& row :
       database->query("SELECT name FROM sqlite_master WHERE type = 'table'").rows) {
    tables.insert(std::get<std::string>(row[0]));
  }
  // Equal sizes together with the check of each name mean that the two sets are the same, with no
  // table too many.
  EXPECT_EQ(tables.size(), MatrixSdkDatabase::tableNames().size());
  for (const auto name : MatrixSdkDatabase::tableNames()) {
    EXPECT_TRUE(tables.contains(std::string(name))) << name;
  }
}

TEST_F(StoreTest, MigrationStepsDependOnTheStoredVersion) {
  // Expected effects of opening a store of the given version. An unset version means that there is
  // no version row.
  struct Case {
    std::optional<std::string> version;
    bool keysMigrated;
    bool uploadQueueFilled;
    bool cacheCleared;
  };
  // The older the version, the more steps run: 7 takes them all, 8 and 10 no longer fill the
  // upload queue, 11 just converts the keys, and 12 has nothing left to do. Version 13 is above
  // the current one and has its cache cleared, while its key tables stay. A missing or unreadable
  // version counts as a new database.
  const std::vector<Case> cases = {
      {"7", true, true, true},
      {"8", true, false, true},
      {"10", true, false, true},
      {"11", true, false, false},
      {"12", false, false, false},
      {"13", false, false, true},
      {std::nullopt, false, false, false},
      {"not a number", false, false, false},
  };
  for (const auto& c : cases) {
    const auto label = c.version.value_or("none");
    // A fresh file for each case, so no row of the previous one is left over. The connection is
    // closed before its file is deleted.
    database->close();
    SqliteDatabase::deleteDatabase(dir.file("account.sqlite"));
    database = SqliteDatabase::open(dir.file("account.sqlite"));
    seedOldStore(c.version);
    // The title about the upload queue is the same in each case, so an older entry would be
    // counted again.
    logs.clear();

    auto store = initStore();
    // The version ends at 12 in each case, even when it was 13 before.
    EXPECT_EQ(stored("box_client", "version"), "12") << label;
    const auto infos = logs.titles(Level::info);
    // The upload queue needs no mention here: version 7, the one case that fills it, also sets the
    // other two flags.
    const bool migrated = c.keysMigrated || c.cacheCleared;
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Migrate store database from version " + label + " to 12"),
              migrated ? 1 : 0)
        << label;
    // The title counts both inbound sessions, although just the one that is not uploaded yet
    // enters the queue.
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Move 2 inbound group sessions to upload to their own queue..."),
              c.uploadQueueFilled ? 1 : 0)
        << label;

    const auto list = stored("box_device_keys_list", "@bob:example.org");
    EXPECT_EQ(list.has_value(), c.keysMigrated) << label;
    // Comparing with the flag works in both directions: the outdated row must be gone where the
    // keys were converted and must still be there where they were not.
    EXPECT_EQ(rowCount("box_user_device_keys_outdated") == 0, c.keysMigrated) << label;
    EXPECT_EQ(stored("box_last_sent_olm_messages", "@bob:example.org|BOBDEVICE").has_value(),
              c.keysMigrated)
        << label;

    EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "waiting").has_value(),
              c.uploadQueueFilled)
        << label;
    EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "done"), std::nullopt) << label;

    EXPECT_EQ(rowCount("box_rooms") == 0, c.cacheCleared) << label;
    EXPECT_EQ(rowCount("box_events") == 0, c.cacheCleared) << label;
    EXPECT_EQ(stored("box_client", "prev_batch").has_value(), !c.cacheCleared) << label;
    EXPECT_EQ(stored("box_client", "custom_cache_metadata").has_value(), !c.cacheCleared) << label;
    // What the next sync cannot bring back stays.
    EXPECT_EQ(stored("box_client", "sync_filter_id"), "7") << label;
    EXPECT_EQ(rowCount("box_inbound_group_session"), 2u) << label;
    // Lets go of the store before the next round closes the database and deletes its file.
    store.reset();
  }
}

TEST_F(StoreTest, LegacyDeviceKeysBecomeOneListPerUser) {
  seedOldStore("11");
  std::vector<std::pair<std::string, std::size_t>> calls;
  // Records who is converted and with how many keys, then hands over to the default conversion, so
  // the checks below see its real result. For @bob that is one device and one cross-signing key,
  // together 2.
  auto store = initStore(nullptr, [&](const nlohmann::json& user,
                                      const std::vector<nlohmann::json>& devices,
                                      const std::vector<nlohmann::json>& crossSigning) {
    EXPECT_TRUE(user.at("client_id").is_null());
    EXPECT_EQ(user.at("outdated"), true);
    calls.emplace_back(user.at("user_id").get<std::string>(), devices.size() + crossSigning.size());
    return MatrixSdkDatabase::defaultLegacyDeviceKeysList(user, devices, crossSigning);
  });
  // Keys of "@bobby" do not belong to "@bob" although the id starts alike.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::size_t>>{{"@bob:example.org", 2}}));

  const auto list = nlohmann::json::parse(*stored("box_device_keys_list", "@bob:example.org"));
  EXPECT_EQ(list.at("user_id"), "@bob:example.org");
  EXPECT_EQ(list.at("outdated"), true);
  EXPECT_EQ(list.at("device_keys").at("BOBDEVICE").at("device_id"), "BOBDEVICE");
  // The last sent message leaves the device's keys and moves to a table of its own, under the same
  // key of user and device.
  EXPECT_FALSE(list.at("device_keys").at("BOBDEVICE").contains("last_sent_message"));
  EXPECT_EQ(list.at("cross_signing_keys").at("masterkey").at("public_key"), "masterkey");
  EXPECT_EQ(stored("box_last_sent_olm_messages", "@bob:example.org|BOBDEVICE"),
            R"({"type":"m.dummy"})");
  // The older tables are emptied completely. The row of @bobby goes too, although no list was made
  // from it.
  for (const auto table :
       {"box_user_device_keys", "box_cross_signing_keys", "box_user_device_keys_outdated"}) {
    EXPECT_EQ(rowCount(table), 0u) << table;
  }
}

TEST_F(StoreTest, WithoutOutdatedRowsTheOlderKeyTablesAreLeftAsTheyAre) {
  seedOldStore("11");
  // The outdated rows tell the migration which users to convert. Without them the step has no
  // users to work on.
  database->execute("DELETE FROM box_user_device_keys_outdated");
  initStore();
  EXPECT_EQ(rowCount("box_device_keys_list"), 0u);
  EXPECT_EQ(rowCount("box_user_device_keys"), 2u);
  EXPECT_EQ(rowCount("box_cross_signing_keys"), 1u);
  EXPECT_EQ(rowCount("box_last_sent_olm_messages"), 0u);
  // The version still moves on to 12, so the next start does not look at these older keys again.
  EXPECT_EQ(stored("box_client", "version"), "12");
}

TEST_F(StoreTest, AFailedMigrationStepKeepsTheOldVersionAndWritesNothing) {
  seedOldStore("10");
  // Version 10 needs the key conversion and the clearing of the cache. The converter fails in the
  // first of these.
  auto failing = [](const nlohmann::json&, const std::vector<nlohmann::json>&,
                    const std::vector<nlohmann::json>&) -> nlohmann::json {
    throw std::runtime_error("unreadable keys");
  };
  EXPECT_THROW(runUntilComplete(
                   MatrixSdkDatabase::init("account", database, std::nullopt, 0, nullptr, failing)),
               std::runtime_error);
  // The old version must stay, since it is what makes the next start try again. The remaining
  // outdated row and room show that neither step left half its work behind.
  EXPECT_EQ(stored("box_client", "version"), "10");
  EXPECT_EQ(rowCount("box_last_sent_olm_messages"), 0u);
  EXPECT_EQ(rowCount("box_user_device_keys_outdated"), 1u);
  EXPECT_EQ(rowCount("box_rooms"), 1u);

  // The next start runs the step again.
  initStore();
  EXPECT_EQ(stored("box_client", "version"), "12");
  EXPECT_TRUE(stored("box_device_keys_list", "@bob:example.org").has_value());
}

// Fills in the fields of the session. The olm account is not among them, since updateClientKeys()
// writes it separately.
ClientRecord fullRecord() {
  ClientRecord record;
  record.homeserverUrl = "https://matrix.example.org";
  record.token = "access";
  // The time is stored as milliseconds in decimal text, here "1700000123456".
  record.tokenExpiresAt = tandrel::async::TimePoint(std::chrono::milliseconds(1'700'000'123'456));
  record.refreshToken = "refresh";
  record.oidcClientId = "oidc-client";
  record.userId = "@alice:example.org";
  record.deviceId = "DEVICE";
  record.deviceName = "Laptop";
  record.prevBatch = "s1";
  return record;
}

TEST_F(StoreTest, ClientRecordIsStoredAndMirroredIntoTheKeyring) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  auto store = initStore(keyring);
  // The account comes from the encryption; a new session record keeps it.
  runUntilComplete(store->updateClientKeys("pickled"));
  runUntilComplete(store->storeClient(fullRecord()));

  // Compared as text, so the order of the keys counts as well. The batch token is missing on
  // purpose of the design seen here: it is held by the table and not by the mirror.
  EXPECT_EQ(keyring->entries.at("client_data_account"),
            R"({"homeserver_url":"https://matrix.example.org","token":"access",)"
            R"("token_expires_at":"1700000123456","user_id":"@alice:example.org",)"
            R"("refresh_token":"refresh","oidc_client_id":"oidc-client","device_id":"DEVICE",)"
            R"("device_name":"Laptop","olm_account":"pickled"})");
  const StringMap expected = {
      {"homeserver_url", "https://matrix.example.org"},
      {"token", "access"},
      {"token_expires_at", "1700000123456"},
      {"refresh_token", "refresh"},
      {"oidc_client_id", "oidc-client"},
      {"user_id", "@alice:example.org"},
      {"device_id", "DEVICE"},
      {"device_name", "Laptop"},
      {"prev_batch", "s1"},
      {"olm_account", "pickled"},
  };
  // The result joins the mirror with the table, which supplies prev_batch. The version row in the
  // same table is not passed on.
  EXPECT_EQ(runUntilComplete(store->getClient()), expected);
  EXPECT_EQ(stored("box_client", "token"), "access");

  // Absent values delete their keys, in the table and in the mirror.
  auto shorter = fullRecord();
  // An unset field has to remove what the previous record stored. Otherwise the old refresh token
  // would remain beside the new session.
  shorter.refreshToken.reset();
  shorter.tokenExpiresAt.reset();
  runUntilComplete(store->storeClient(shorter));
  const auto client = *runUntilComplete(store->getClient());
  EXPECT_FALSE(client.contains("refresh_token"));
  EXPECT_FALSE(client.contains("token_expires_at"));
  EXPECT_EQ(stored("box_client", "refresh_token"), std::nullopt);

  // The mirror wins where the two disagree.
  writeRaw("box_client", "token", "stale");
  // A second store on the same database has not cached anything yet, so it has to weigh the
  // changed row against the keyring.
  auto reopened = initStore(keyring);
  EXPECT_EQ(runUntilComplete(reopened->getClient())->at("token"), "access");
}

TEST_F(StoreTest, WithoutAKeyringTheRecordLivesInTheTableAlone) {
  auto store = initStore();
  runUntilComplete(store->storeClient(fullRecord()));
  EXPECT_EQ(runUntilComplete(store->getClient())->at("token"), "access");
  // Adds the account to the stored record without a mirror to update.
  runUntilComplete(store->updateClientKeys("new pickle"));
  EXPECT_EQ(runUntilComplete(store->getClient())->at("olm_account"), "new pickle");
}

TEST_F(StoreTest, UpdatingTheOlmAccountReachesTableAndMirror) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  auto store = initStore(keyring);
  // Works before a session has been stored: the mirror is then created with the account as its one
  // field.
  runUntilComplete(store->updateClientKeys("first pickle"));
  EXPECT_EQ(keyring->entries.at("client_data_account"), R"({"olm_account":"first pickle"})");

  runUntilComplete(store->storeClient(fullRecord()));
  // The mirror is written as one text, so the update must carry over the other fields. The token
  // checked below would be lost if the account were written alone.
  runUntilComplete(store->updateClientKeys("second pickle"));
  const auto mirror = nlohmann::json::parse(keyring->entries.at("client_data_account"));
  EXPECT_EQ(mirror.at("olm_account"), "second pickle");
  EXPECT_EQ(mirror.at("token"), "access");
  EXPECT_EQ(stored("box_client", "olm_account"), "second pickle");
}

TEST_F(StoreTest, AMirrorThatIsNotAnObjectOfStringsFailsTheRead) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  auto store = initStore(keyring);
  // The three texts fail in different ways: JSON of the wrong kind, a value that is not a string,
  // and text that is not JSON. None of them may pass for a missing record, which would look like
  // an account without a session.
  for (const std::string text : {"[]", R"({"token":5})", "not json"}) {
    // The entry changes after the store was opened, so getClient() has to look at the keyring when
    // it is called.
    keyring->entries["client_data_account"] = text;
    EXPECT_ANY_THROW(runUntilComplete(store->getClient())) << text;
  }
}

TEST_F(StoreTest, BatchTokenIsNotStoredIntoAClearedStore) {
  auto store = initStore();
  runUntilComplete(store->clear());
  // A sync that ends after the clearing could still deliver its token. Stored on its own, it would
  // leave a client row in a store meant to be empty.
  runUntilComplete(store->storePrevBatch("s9"));
  EXPECT_EQ(rowCount("box_client"), 0u);

  // Any row in the client table will do to make the store count as in use again; from then on the
  // token is accepted.
  runUntilComplete(store->storeSyncFilterId("filter"));
  runUntilComplete(store->storePrevBatch("s10"));
  EXPECT_EQ(stored("box_client", "prev_batch"), "s10");
}

TEST_F(StoreTest, CustomCacheObjectsCarryTheirSavedTime) {
  tandrel::async::ScopedFakeClock clock;
  auto store = initStore();
  runUntilComplete(store->cacheCustomObject("metadata", {{"issuer", "https://auth.example.org"}}));
  const auto cached = runUntilComplete(store->getCustomCacheObject("metadata"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->content, (nlohmann::json{{"issuer", "https://auth.example.org"}}));
  // The clock stands still, so the saved time can be compared exactly.
  EXPECT_EQ(cached->savedAt, clock->now());
  EXPECT_EQ(runUntilComplete(store->getCustomCacheObject("other")), std::nullopt);

  runUntilComplete(store->cacheCustomObject("second", nlohmann::json::object()));
  runUntilComplete(store->storeSyncFilterId("filter"));
  // The sync filter lies in the same table, so the clearing has to go by the keys and cannot empty
  // the table.
  runUntilComplete(store->clearCustomCacheObjects());
  EXPECT_EQ(runUntilComplete(store->getCustomCacheObject("metadata")), std::nullopt);
  EXPECT_EQ(runUntilComplete(store->getCustomCacheObject("second")), std::nullopt);
  EXPECT_EQ(stored("box_client", "sync_filter_id"), "filter");
}

TEST_F(StoreTest, ClearCacheKeepsTheSessionAndDropsWhatSyncBringsBack) {
  auto store = initStore();
  runUntilComplete(store->storeClient(fullRecord()));
  runUntilComplete(store->updateClientKeys("pickled"));
  runUntilComplete(store->storeSyncFilterId("filter"));
  runUntilComplete(store->cacheCustomObject("metadata", nlohmann::json::object()));
  // Tables whose rows are dropped with the cache. The outbound Megolm sessions are among them,
  // since a client can start a new one for a room, while the inbound sessions are kept to read
  // older messages.
  const std::vector<std::string> cleared = {"box_rooms",
                                            "box_account_data",
                                            "box_room_account_data",
                                            "box_preload_room_states",
                                            "box_non_preload_room_states",
                                            "box_room_members",
                                            "box_events",
                                            "box_timeline_fragments",
                                            "box_timeline_events",
                                            "box_timeline_positions",
                                            "box_timeline_ends",
                                            "box_outbound_group_session",
                                            "box_presences",
                                            "box_user_profiles",
                                            "box_read_receipts"};
  // Keys, cached secrets and messages still to be sent. A later sync does not deliver these again,
  // so losing them here would be final for this store.
  const std::vector<std::string> kept = {"box_to_device_queue",
                                         "box_inbound_group_session",
                                         "box_inbound_group_sessions_upload_queue",
                                         "box_olm_session",
                                         "box_ssss_cache",
                                         "box_seen_device_ids",
                                         "box_seen_device_keys",
                                         "box_device_keys_list",
                                         "box_last_sent_olm_messages"};
  // The fragments table holds lists of event ids and the others get an object, so each row has the
  // JSON kind its table expects.
  for (const auto& table : cleared)
    writeRaw(table, "k", table == "box_timeline_fragments" ? "[]" : "{}");
  for (const auto& table : kept) writeRaw(table, "k", "{}");

  runUntilComplete(store->clearCache());
  for (const auto& table : cleared) EXPECT_EQ(rowCount(table), 0u) << table;
  for (const auto& table : kept) EXPECT_EQ(rowCount(table), 1u) << table;
  const auto client = *runUntilComplete(store->getClient());
  EXPECT_FALSE(client.contains("prev_batch"));
  EXPECT_FALSE(client.contains("custom_cache_metadata"));
  // These keys share the client table with prev_batch and the cached objects. If the whole table
  // were emptied, the user would be logged out.
  for (const auto* key : {"sync_filter_id", "olm_account", "token", "refresh_token", "user_id"}) {
    EXPECT_TRUE(client.contains(key)) << key;
  }
}

TEST_F(StoreTest, ClearEmptiesEveryTableTheCachesAndTheKeyring) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  keyring->entries["ssss_cache_account_m.megolm_backup.v1"] = "{}";
  keyring->entries["ssss_cache_account_m.cross_signing.self_signing"] = "{}";
  // Same kind of entry but for the account "other". Clearing has to match the account name and not
  // just the beginning of the entry's name.
  keyring->entries["client_data_other"] = "{}";
  keyring->entries["olm_pickle_key_account"] = "key";
  auto store = initStore(keyring);
  runUntilComplete(store->storeClient(fullRecord()));
  // A row in one of the older key tables, which must be emptied like the current ones.
  writeRaw("box_user_device_keys", "old", "{}");
  // This read also brings the client values into memory. Getting nullopt after the clearing then
  // shows that no cached value outlived its row.
  ASSERT_TRUE(runUntilComplete(store->getClient()));

  runUntilComplete(store->clear());
  for (const auto name : MatrixSdkDatabase::tableNames()) {
    EXPECT_EQ(rowCount(std::string(name)), 0u) << name;
  }
  EXPECT_EQ(keyring->entries, (StringMap{{"client_data_other", "{}"}}));
  EXPECT_EQ(runUntilComplete(store->getClient()), std::nullopt);
}

// Clearing is the caller's step once the dump is safely written; a dump that
// cannot be saved must not have cost the account its data.
TEST_F(StoreTest, ExportDumpHoldsTwentyTablesAndLeavesTheStoreAsItWas) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  auto store = initStore(keyring);
  runUntilComplete(store->storeClient(fullRecord()));
  writeRaw("box_rooms", "!room:example.org", R"({"id":"!room:example.org"})");
  // The timeline goes out as the id list it once was stored as.
  writeRaw("box_timeline_events", "!room:example.org||4000000000000000001", "$1");
  // Rows sort by the position at the end of the key, so 3999999999999999999 comes before
  // 4000000000000000001 and "$2" before "$1", although it was written later.
  writeRaw("box_timeline_events", "!room:example.org||3999999999999999999", "$2");
  writeRaw("box_seen_device_keys", "publickey", "DEVICE");
  // Gives the profile table a row, so its absence from the dump is not just that of an empty
  // table.
  writeRaw("box_user_profiles", "@bob:example.org", "{}");

  const auto dump = nlohmann::json::parse(runUntilComplete(store->exportDump()));
  EXPECT_EQ(dump.size(), 20u);
  // A table becomes an object from key to value, and one without rows becomes an empty object, as
  // box_events shows below.
  for (const auto& [table, rows] : dump.items()) EXPECT_TRUE(rows.is_object()) << table;
  EXPECT_FALSE(dump.contains("box_user_profiles"));
  EXPECT_FALSE(dump.contains("box_read_receipts"));
  EXPECT_EQ(dump["box_rooms"]["!room:example.org"]["id"], "!room:example.org");
  // The list stands under the room id and a closing "|". From two plain strings the JSON library
  // builds an array, not an object.
  EXPECT_EQ(dump["box_timeline_fragments"]["!room:example.org|"], nlohmann::json({"$2", "$1"}));
  // Values of this table are plain text and not JSON, so the dump must take them over as strings.
  EXPECT_EQ(dump["box_seen_device_keys"]["publickey"], "DEVICE");
  EXPECT_EQ(dump["box_client"]["token"], "access");
  EXPECT_EQ(dump["box_events"], nlohmann::json::object());

  // The rows and the keyring entry are checked again after the export, since reading the dump must
  // not change them.
  EXPECT_EQ(rowCount("box_rooms"), 1u);
  EXPECT_EQ(rowCount("box_user_profiles"), 1u);
  EXPECT_TRUE(keyring->entries.contains("client_data_account"));
  EXPECT_EQ(runUntilComplete(store->getClient())->at("token"), "access");
}

TEST_F(StoreTest, DeleteRemovesTheFileAndTheKeyringMirror) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  auto store = initStore(keyring);
  runUntilComplete(store->storeClient(fullRecord()));
  runUntilComplete(store->deleteDatabase());
  // The keyring entry lies outside the database file, so deleting the file alone would leave the
  // session data behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("account.sqlite")));
  EXPECT_TRUE(keyring->entries.empty());
}

TEST_F(StoreTest, CarriesTheMediaCacheInItsFolder) {
  // The same folder that initStore() hands to init(). It exists before the file is stored in it.
  std::filesystem::create_directories(dir.path() / "cache");
  auto store = initStore();
  EXPECT_TRUE(store->supportsFileStoring());
  EXPECT_EQ(store->maxFileSize(), 10'000'000);
  const auto uri = Uri::parse("mxc://example.org/media");
  runUntilComplete(store->storeFile(uri, {1, 2, 3}));
  EXPECT_EQ(runUntilComplete(store->getFile(uri)), (Bytes{1, 2, 3}));
  // The name on disk is derived from the address of the media, so the same address leads back to
  // the same file.
  EXPECT_TRUE(
      std::filesystem::exists(dir.path() / "cache" / DatabaseFileStorage::cacheFileName(uri)));
}

// Paged history must not pile up in memory while the store is open.
TEST_F(StoreTest, TheEventsCacheStaysWithinItsBoundWhileManyEventsAreRead) {
  // Has to be larger than the cache limit, or the bound would never be reached and the final
  // comparison would fail.
  constexpr int kEvents = 50'000;
  auto store = initStore();
  std::vector<SqlStatement> rows;
  // The statement text is made once and shared by the 50,000 rows.
  const auto insert = sqlText("INSERT INTO box_events (k, v) VALUES (?, ?)");
  for (int i = 0; i < kEvents; ++i) {
    rows.push_back({insert,
                    {"!room:example.org|$" + std::to_string(i),
                     R"({"event_id":"$)" + std::to_string(i) + R"(","type":"m.room.message"})"}});
  }
  // Writes the rows past the box, so its cache starts empty and fills through the reads alone.
  database->applyBatch(rows);

  auto events = store->collection()->openBox<JsonMap>(std::string(MatrixSdkDatabase::kEventsBox));
  // Keeps the highest count seen after a read, so a cache that grew too large and shrank again
  // would still be noticed.
  std::size_t mostCached = 0;
  for (int i = 0; i < kEvents; ++i) {
    const auto id = "$" + std::to_string(i);
    const auto event = runUntilComplete(events->get("!room:example.org|" + id));
    ASSERT_TRUE(event.has_value()) << id;
    // The id inside the value is compared too, so a value served for the wrong key would be found.
    ASSERT_EQ((*event)->at("event_id"), id);
    mostCached = std::max(mostCached, events->cachedValueCount());
  }
  // Equality checks both sides: the cache does fill up to its limit and at no point holds more.
  EXPECT_EQ(mostCached, MatrixSdkDatabase::kEventCacheLimit);
  // A value dropped from the cache is read again from the table.
  EXPECT_EQ((*runUntilComplete(events->get("!room:example.org|$0")))->at("event_id"), "$0");
}

}  // namespace
}  // namespace matrix
