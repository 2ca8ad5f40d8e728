/*
 * Runs EncryptionStorage on an SQLite file in a temporary directory and checks what it stores,
 * both through its own reads and by SQL on the rows. The fixture opens a store before a test body
 * starts, and reopen() closes it and builds a new one on the same file, so later reads must come
 * from the tables or the keyring. Rows that the storage would not write itself are put in by SQL,
 * followed by a reopen. Asynchronous calls are driven to their end by runUntilComplete. The
 * keyring tests use the same fixture with a fake secure storage and follow a secret between its
 * row and its keyring entry.
 */
#include "matrix/src/database/encryption_storage.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::async::Future;
using tandrel::testing::FakeSecureStorage;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

class EncryptionStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Takes things down in the order of their dependence: the storage built on the store goes first,
  // then the store is closed, and the file is opened again after that. On the first call both
  // pointers are null, so just the opening half has work to do.
  void open(std::shared_ptr<SecureStorage> withKeyring = nullptr) {
    storage.reset();
    if (store) runUntilComplete(store->close());
    database = SqliteDatabase::open(dir.file("account.sqlite"));
    // These tests store no media, hence no cache folder and a size limit of 0.
    store = runUntilComplete(MatrixSdkDatabase::init("account", database, std::nullopt, 0, std::move(withKeyring)));
    storage = std::make_unique<EncryptionStorage>(store);
  }
  // The keyring pointer is copied into the by-value parameter before open() replaces the store it
  // came from, so the new store gets the same keyring, or again none.
  void reopen() { open(store->secureStorage()); }

  // Reads the row past the storage, so a test sees the text in the table and not a cached value.
  // No row gives nullopt. The table name is joined into the statement because SQLite binds values,
  // not names.
  std::optional<std::string> stored(const std::string& table, const std::string& key) {
    const auto rows = database->query("SELECT v FROM " + table + " WHERE k = ?", {key}).rows;
    if (rows.empty()) return std::nullopt;
    return std::get<std::string>(rows[0][0]);
  }
  // Overwrites a row with the same key without telling the storage. Call reopen() before reading
  // the value through the storage, or an earlier cached one may answer.
  void writeRaw(const std::string& table, const std::string& key, const std::string& value) {
    database->execute("INSERT OR REPLACE INTO " + table + " (k, v) VALUES (?, ?)", {key, value});
  }

  // The pickle is derived from the id, "s" giving "pickle-s", so a test can tell whose pickle it
  // reads back. Note that the storage takes the room first and this helper the session.
  void storeSession(const std::string& sessionId, const std::string& roomId = "!room:x") {
    runUntilComplete(storage->storeInboundGroupSession(roomId, sessionId, "pickle-" + sessionId, "{}", "{}", "{}",
                                                       "senderkey", "{}"));
  }
  // Returns one batch, not the whole queue. Sessions stay queued until they are marked as
  // uploaded, but the read itself can remove entries that have no readable session.
  std::vector<std::string> toUpload() {
    std::vector<std::string> ids;
    for (const auto& session : runUntilComplete(storage->getInboundGroupSessionsToUpload())) {
      ids.push_back(session.sessionId);
    }
    return ids;
  }
  // Keeps the order in which the storage returns the events, so comparing with a vector checks the
  // order as well as the ids.
  std::vector<std::int64_t> queuedIds() {
    std::vector<std::int64_t> ids;
    for (const auto& event : runUntilComplete(storage->getToDeviceEventQueue())) ids.push_back(event.id);
    return ids;
  }
  // Blocks until the transaction has ended, which keeps the test's locals alive for an action that
  // captures them by reference. Tests that expect a failure call store->transaction() themselves
  // and check the thrown type.
  void inTransaction(std::function<Future<void>()> action) {
    auto done = store->transaction(std::move(action));
    runUntilComplete(done);
  }

  // Members are destroyed from the last to the first, so the storage and the store are gone before
  // the database handle, and the directory outlives them.
  TempDir dir;
  std::shared_ptr<SqliteDatabase> database;
  std::shared_ptr<MatrixSdkDatabase> store;
  std::unique_ptr<EncryptionStorage> storage;
};

// To-device queue

TEST_F(EncryptionStorageTest, QueuedMessagesKeepTheirOwnIdsAcrossAReopen) {
  tandrel::async::ScopedFakeClock clock;
  // The ids count in the same unit as the clock, milliseconds: five seconds later the next id is
  // now + 5000.
  const auto now = clock->now().time_since_epoch().count();
  const auto first = runUntilComplete(storage->insertIntoToDeviceQueue("m.a", "t1", R"({"@u:x":{"D":{"n":1}}})"));
  // Both inserts see the same time. The first takes it as its id, the second has to go one past
  // the highest id in use.
  const auto second = runUntilComplete(storage->insertIntoToDeviceQueue("m.b", "t2", "{}"));
  EXPECT_EQ(first, now);
  EXPECT_EQ(second, now + 1) << "same millisecond";

  // The clock has not moved: counting again from the time would give the
  // first id again and replace its message.
  reopen();
  // The highest id in the table is now + 1, so the next one is now + 2.
  const auto third = runUntilComplete(storage->insertIntoToDeviceQueue("m.c", "t3", "{}"));
  EXPECT_EQ(third, now + 2);

  const auto queue = runUntilComplete(storage->getToDeviceEventQueue());
  ASSERT_EQ(queue.size(), 3u);
  // The content went in as JSON text and comes back parsed, by user, then device, then message.
  EXPECT_EQ(queue[0], (QueuedToDeviceEvent{first, "m.a", "t1", {{"@u:x", {{"D", {{"n", 1}}}}}}}));
  EXPECT_EQ(queue[1].txnId, "t2");
  EXPECT_EQ(queue[2].txnId, "t3");

  // Later messages take the time again.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(runUntilComplete(storage->insertIntoToDeviceQueue("m.d", "t4", "{}")), now + 5000);
  // Removing an entry from the middle leaves the ids of the others as they were.
  runUntilComplete(storage->deleteFromToDeviceQueue(second));
  EXPECT_EQ(queuedIds(), (std::vector<std::int64_t>{first, third, now + 5000}));
}

// Keys are written as text, and as text "10" sorts before "9". Sending in the order of queueing
// needs the comparison by number.
TEST_F(EncryptionStorageTest, QueueIsReadInTheOrderOfItsIdsNotOfTheirTexts) {
  writeRaw("box_to_device_queue", "10", R"({"type":"m.b","txn_id":"b","content":"{}"})");
  writeRaw("box_to_device_queue", "9", R"({"type":"m.a","txn_id":"a","content":"{}"})");
  // An id beyond the clock (a clock set back) is still followed, not reused.
  writeRaw("box_to_device_queue", "99999999999999", R"({"type":"m.c","txn_id":"c","content":"{}"})");
  reopen();
  EXPECT_EQ(queuedIds(), (std::vector<std::int64_t>{9, 10, 99999999999999}));
  // The highest stored id wins over the clock: 99999999999999 + 1, which is also one digit longer
  // than its predecessor.
  EXPECT_EQ(runUntilComplete(storage->insertIntoToDeviceQueue("m.d", "d", "{}")), 100000000000000);
}

TEST_F(EncryptionStorageTest, MessagesQueuedInOneTransactionGetTheirOwnIdsAndGoWithIt) {
  tandrel::async::ScopedFakeClock clock;
  std::vector<std::int64_t> ids;
  // With the clock standing still, the second insert must take account of the first one's id
  // although that row is not committed yet. Otherwise both would get the same id and one message
  // would be lost.
  inTransaction([&]() -> Future<void> {
    ids.push_back(co_await storage->insertIntoToDeviceQueue("m.a", "a", "{}"));
    ids.push_back(co_await storage->insertIntoToDeviceQueue("m.b", "b", "{}"));
  });
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(queuedIds(), ids);

  // The insert has succeeded when the action throws, so the unchanged queue shows that the row was
  // rolled back with the transaction.
  auto failed = store->transaction([&]() -> Future<void> {
    co_await storage->insertIntoToDeviceQueue("m.c", "c", "{}");
    throw std::runtime_error("refused");
  });
  EXPECT_THROW(runUntilComplete(failed), std::runtime_error);
  EXPECT_EQ(queuedIds(), ids);
}

// The rows break one thing each: content that is not JSON, content that is an object and not text,
// a missing txn_id, and a key that is not a number. The read has to fail as a whole and not skip
// the row.
TEST_F(EncryptionStorageTest, ABrokenQueuedRowFailsTheRead) {
  for (const auto& [key, row] : std::vector<std::pair<std::string, std::string>>{
           {"5", R"({"type":"m.a","txn_id":"a","content":"not json"})"},
           {"5", R"({"type":"m.a","txn_id":"a","content":{"@u:x":{}}})"},
           {"5", R"({"type":"m.a","content":"{}"})"},
           {"five", R"({"type":"m.a","txn_id":"a","content":"{}"})"},
       }) {
    SCOPED_TRACE(key + " " + row);
    // The last case uses another key and would not replace the row before it. A leftover "5" would
    // then make the read fail for the wrong reason.
    database->execute("DELETE FROM box_to_device_queue");
    writeRaw("box_to_device_queue", key, row);
    reopen();
    EXPECT_ANY_THROW(runUntilComplete(storage->getToDeviceEventQueue()));
  }
}

// Megolm sessions and their backup queue

TEST_F(EncryptionStorageTest, SixtyQueuedSessionsGiveFiftyAtATime) {
  // The ids s100 to s159 have the same length, so their order as text is their order as numbers.
  for (int i = 0; i < 60; ++i) storeSession("s" + std::to_string(100 + i));
  storeSession("s100");  // stored again: still queued once
  const auto first = toUpload();
  ASSERT_EQ(first.size(), 50u);
  // Marking takes a session out of the queue, which lets the next read move on: 60 - 50 leaves 10.
  for (const auto& id : first) runUntilComplete(storage->markInboundGroupSessionAsUploaded(id));
  EXPECT_EQ(toUpload().size(), 10u);
}

TEST_F(EncryptionStorageTest, QueueEntriesWithoutASessionAreDequeued) {
  for (int i = 0; i < 50; ++i) storeSession("s" + std::to_string(100 + i));
  // Deletes the rows of s100 to s104 but leaves their queue entries in place.
  for (int i = 0; i < 5; ++i) database->execute("DELETE FROM box_inbound_group_session WHERE k = 's10" + std::to_string(i) + "'");
  // A row that cannot be read can never be uploaded either.
  writeRaw("box_inbound_group_session", "s105", R"({"room_id":"!room:x"})");
  // This entry sorts behind s100 to s149 and is the 51st, so the first read does not reach it.
  writeRaw("box_inbound_group_sessions_upload_queue", "s200", "!room:x");
  reopen();
  tandrel::testing::LogCapture logs;
  // The first 50 entries lose five without a row and one that cannot be read: 50 - 5 - 1 = 44. The
  // second read has 45 entries left and drops s200.
  EXPECT_EQ(toUpload().size(), 44u);
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "s100"), std::nullopt);
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "s105"), std::nullopt);
  EXPECT_EQ(toUpload().size(), 44u) << "the entry behind the first 50 is gone too, it has no row";
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "s200"), std::nullopt);
}

TEST_F(EncryptionStorageTest, AllSessionsWithARoomAreQueuedAgain) {
  storeSession("a", "!one:x");
  storeSession("b", "!two:x");
  writeRaw("box_inbound_group_session", "c", R"({"room_id":5})");
  writeRaw("box_inbound_group_session", "d", "{}");
  reopen();
  // Empties the queue first, so the entries found below can come from nothing but
  // markInboundGroupSessionsAsNeedingUpload().
  for (const auto& id : toUpload()) runUntilComplete(storage->markInboundGroupSessionAsUploaded(id));
  EXPECT_TRUE(toUpload().empty());
  runUntilComplete(storage->markInboundGroupSessionsAsNeedingUpload());
  // A queue entry has the session id as its key and the room id as its value. Session c has a
  // number for its room and d has none, so neither can be queued.
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "a"), "!one:x");
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "b"), "!two:x");
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "c"), std::nullopt);
  EXPECT_EQ(stored("box_inbound_group_sessions_upload_queue", "d"), std::nullopt);
}

TEST_F(EncryptionStorageTest, InboundSessionRowsAreUpdatedFieldByField) {
  storeSession("s");
  const auto before = runUntilComplete(storage->getInboundGroupSession("s"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pickle, "pickle-s");
  EXPECT_EQ(before->uploaded, std::nullopt);
  // An unset flag leaves its key out of the JSON; it is not written as null or false.
  EXPECT_EQ(json::parse(*stored("box_inbound_group_session", "s")).count("uploaded"), 0u);

  runUntilComplete(storage->updateInboundGroupSessionIndexes(R"({"0":"e"})", "s"));
  runUntilComplete(storage->updateInboundGroupSessionAllowedAtIndex(R"({"@u:x":{"D":0}})", "s"));
  // Comparing the whole row with a copy changed in two fields also shows that the updates left the
  // other fields alone.
  auto expected = *before;
  expected.indexes = R"({"0":"e"})";
  expected.allowedAtIndex = R"({"@u:x":{"D":0}})";
  EXPECT_EQ(runUntilComplete(storage->getInboundGroupSession("s")), expected);

  tandrel::testing::LogCapture logs;
  // An update for an unknown session logs a warning and must not create a row, which would hold
  // nothing but the updated field.
  runUntilComplete(storage->updateInboundGroupSessionIndexes("{}", "missing"));
  runUntilComplete(storage->updateInboundGroupSessionAllowedAtIndex("{}", "missing"));
  EXPECT_EQ(logs.titles(Level::warning),
            (std::vector<std::string>{
                "Tried to update inbound group session indexes of a session which was not found in the database!",
                "Tried to update inbound group session as uploaded which wasnt found in the database!"}));
  EXPECT_EQ(stored("box_inbound_group_session", "missing"), std::nullopt);
  EXPECT_EQ(runUntilComplete(storage->getAllInboundGroupSessions()), std::vector<StoredInboundGroupSession>{expected});
}

TEST_F(EncryptionStorageTest, OutboundSessionsAreStoredPerRoom) {
  // The device map is kept as the text it was given, so the row compares equal without parsing.
  runUntilComplete(storage->storeOutboundGroupSession("!r:x", "p", R"({"@u:x":{"D":true}})", 1234));
  EXPECT_EQ(runUntilComplete(storage->getOutboundGroupSession("!r:x")),
            (OutboundGroupSessionRow{"!r:x", "p", R"({"@u:x":{"D":true}})", 1234}));
  runUntilComplete(storage->removeOutboundGroupSession("!r:x"));
  EXPECT_EQ(runUntilComplete(storage->getOutboundGroupSession("!r:x")), std::nullopt);
}

// Olm sessions

TEST_F(EncryptionStorageTest, OlmSessionsOfADeviceReplaceOnlyTheirOwnId) {
  EXPECT_TRUE(runUntilComplete(storage->getOlmSessions("curve")).empty());
  runUntilComplete(storage->storeOlmSession("curve", "one", "p1", 10));
  runUntilComplete(storage->storeOlmSession("curve", "two", "p2", 20));
  // Same device and same session id: the pickle and the time are replaced, and the device still
  // has two sessions.
  runUntilComplete(storage->storeOlmSession("curve", "one", "p1b", 30));
  runUntilComplete(storage->storeOlmSession("other", "three", "p3", 40));
  // The row type puts the pickle before the session id, the reverse of the arguments of
  // storeOlmSession().
  EXPECT_EQ(runUntilComplete(storage->getOlmSessions("curve")),
            (std::vector<OlmSessionRow>{{"curve", "p1b", "one", 30}, {"curve", "p2", "two", 20}}));
  // The result follows the order of the requested keys, and a device without sessions adds
  // nothing.
  EXPECT_EQ(runUntilComplete(storage->getOlmSessionsForDevices({"other", "none", "curve"})),
            (std::vector<OlmSessionRow>{
                {"other", "p3", "three", 40}, {"curve", "p1b", "one", 30}, {"curve", "p2", "two", 20}}));
}

TEST_F(EncryptionStorageTest, OlmSessionsWrittenInOneTransactionAreAllKept) {
  inTransaction([&]() -> Future<void> {
    // Both sessions belong to one device. The second write must build on the first, which is not
    // committed yet, or it would drop session "one".
    co_await storage->storeOlmSession("curve", "one", "p1", 10);
    co_await storage->storeOlmSession("curve", "two", "p2", 20);
  });
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getOlmSessions("curve")).size(), 2u);
}

// Device keys and seen devices

TEST_F(EncryptionStorageTest, KeysListsSeenDevicesAndLastMessagesReadBack) {
  runUntilComplete(storage->storeDeviceKeysList("@a:x", {{"user_id", "@a:x"}, {"outdated", false}}));
  runUntilComplete(storage->addSeenDeviceId("@a:x", "D", "keyskeys"));
  runUntilComplete(storage->addSeenPublicKey("pub", "D"));
  runUntilComplete(storage->setLastSentMessageUserDeviceKey(R"({"type":"m.dummy"})", "@a:x", "D"));
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getDeviceKeysLists()),
            (std::vector<std::pair<std::string, json>>{{"@a:x", {{"user_id", "@a:x"}, {"outdated", false}}}}));
  // The two lookups run in opposite directions: a device id gives the keys text stored with it, a
  // public key gives its device id.
  EXPECT_EQ(runUntilComplete(storage->deviceIdSeen("@a:x", "D")), "keyskeys");
  EXPECT_EQ(runUntilComplete(storage->deviceIdSeen("@a:x", "E")), std::nullopt);
  EXPECT_EQ(runUntilComplete(storage->publicKeySeen("pub")), "D");
  EXPECT_EQ(runUntilComplete(storage->getLastSentMessageUserDeviceKey("@a:x", "D")),
            std::vector<std::string>{R"({"type":"m.dummy"})"});
  runUntilComplete(storage->removeLastSentMessageUserDeviceKey("@a:x", "D"));
  EXPECT_TRUE(runUntilComplete(storage->getLastSentMessageUserDeviceKey("@a:x", "D")).empty());
}

// Cached secrets

TEST_F(EncryptionStorageTest, WithoutAKeyringTheRowHoldsTheSecret) {
  runUntilComplete(storage->storeSSSSCache("m.megolm_backup.v1", "key", "cipher", "secret"));
  // Without a keyring the new store can take the secret from the row alone.
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache("m.megolm_backup.v1")),
            (SSSSCache{"m.megolm_backup.v1", "key", "cipher", "secret"}));
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache("m.cross_signing.self_signing")), std::nullopt);
}

// Runs the fixture with a fake keyring whose entries the tests can inspect. The keyring belongs to
// the fixture and not to the store, so its entries survive a reopen.
class KeyringSecretTest : public EncryptionStorageTest {
 protected:
  // Replaces the base version without calling it, so that the first store already has the keyring.
  void SetUp() override { open(keyring); }
  // An entry is named after the account and the type of the secret. With at() a missing entry
  // throws and fails the test, where operator[] would create it.
  const std::string& entry(const std::string& type) { return keyring->entries.at("ssss_cache_account_" + type); }

  std::shared_ptr<FakeSecureStorage> keyring = std::make_shared<FakeSecureStorage>();
};

TEST_F(KeyringSecretTest, TheSecretLivesOnlyInTheKeyring) {
  const std::string type = "m.megolm_backup.v1";
  runUntilComplete(storage->storeSSSSCache(type, "key", "cipher", "secret"));
  // The row keeps the key id and the ciphertext, by which a later read can tell whether the
  // keyring entry still belongs to it.
  EXPECT_EQ(json::parse(*stored("box_ssss_cache", type)),
            (json{{"type", type}, {"key_id", "key"}, {"ciphertext", "cipher"}, {"content", ""}}));
  EXPECT_EQ(json::parse(entry(type)),
            (json{{"type", type}, {"key_id", "key"}, {"ciphertext", "cipher"}, {"content", "secret"}}));
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), (SSSSCache{type, "key", "cipher", "secret"}));
  // The keyring entry serves without its row too.
  database->execute("DELETE FROM box_ssss_cache");
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), (SSSSCache{type, "key", "cipher", "secret"}));
}

TEST_F(KeyringSecretTest, TheKeyringIsWrittenOnlyOnceTheTransactionCommits) {
  const std::string type = "m.cross_signing.self_signing";
  // Starts at 1 so that the 0 expected below must have been set inside the transaction.
  std::size_t entriesDuringTheTransaction = 1;
  inTransaction([&]() -> Future<void> {
    co_await storage->storeSSSSCache(type, "key", "cipher", "secret");
    entriesDuringTheTransaction = keyring->entries.size();
  });
  EXPECT_EQ(entriesDuringTheTransaction, 0u);
  // Read at once, before the keyring has finished.
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), (SSSSCache{type, "key", "cipher", "secret"}));
  // The keyring write goes on after the transaction's future has completed, so the test has to
  // wait for the entry.
  tandrel::testing::runUntil([&] { return keyring->entries.size() == 1; });
  EXPECT_EQ(json::parse(entry(type)).at("content"), "secret");

  auto failed = store->transaction([&]() -> Future<void> {
    co_await storage->storeSSSSCache(type, "key2", "cipher2", "new secret");
    throw std::runtime_error("refused");
  });
  EXPECT_THROW(runUntilComplete(failed), std::runtime_error);
  // Gives a keyring write that was wrongly started time to arrive. Without this the check could
  // pass just because it came too early.
  tandrel::testing::pumpEventQueue();
  EXPECT_EQ(json::parse(entry(type)).at("content"), "secret");
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), (SSSSCache{type, "key", "cipher", "secret"}));
}

// A keyring that has not taken the newest secret must not serve the older one
// for the newer ciphertext, nor an empty one.
TEST_F(KeyringSecretTest, ARowNewerThanItsKeyringEntryServesNoSecret) {
  const std::string type = "m.megolm_backup.v1";
  runUntilComplete(storage->storeSSSSCache(type, "key", "cipher", "secret"));
  // The row now has the ciphertext "newer" while the keyring entry still belongs to "cipher".
  writeRaw("box_ssss_cache", type, json{{"type", type}, {"key_id", "key"}, {"ciphertext", "newer"}, {"content", ""}}.dump());
  reopen();
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), std::nullopt);

  // A row of a store that had no keyring then still holds its secret.
  writeRaw("box_ssss_cache", type, json{{"type", type}, {"key_id", "key"}, {"ciphertext", "old"}, {"content", "plain"}}.dump());
  reopen();
  // The keyring entry does not match this ciphertext either, but the row brings its own content,
  // and that is what gets served.
  EXPECT_EQ(runUntilComplete(storage->getSSSSCache(type)), (SSSSCache{type, "key", "old", "plain"}));
}

}  // namespace
}  // namespace matrix
