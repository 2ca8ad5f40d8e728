// The Olm account and the encryption facade on temporary stores, with the
// network as an in-memory key directory: no HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/direct_encryption_transport.hpp"
#include "tests/support/memory_device_keys.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix::encryption {
namespace {

using tandrel::testing::DirectTransport;
using tandrel::testing::KeyDirectory;

using nlohmann::json;
using tandrel::async::Future;
using tandrel::testing::FakeSecureStorage;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntil;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

// Answers every question about rooms with nothing: no algorithm, no members, no state. The tests
// here are about the account and its keys, so they need a room source but no rooms.
class NoRooms : public EncryptionRoomSource {
 public:
  std::optional<std::string> encryptionAlgorithm(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> encryptedRoomIds() const override { return {}; }
  std::vector<std::string> memberIds(const std::string&, bool) const override { return {}; }
  std::optional<json> stateContent(const std::string&, const std::string&,
                                   const std::string&) const override {
    return std::nullopt;
  }
  std::optional<LastEvent> lastEvent(const std::string&) const override { return std::nullopt; }
  Future<std::vector<std::string>> requestMemberIds(std::string, std::vector<matrix::Membership>) const override {
    co_return std::vector<std::string>{};
  }
};


// One device: its store (a file that outlives a restart), keyring and
// encryption.
class Device {
 public:
  // The device id is passed to the transport as a copy because the file name is built from it
  // next. The constructor opens the store but sets up no account; a test does that with
  // encryption->init, where nullopt makes a new one.
  Device(KeyDirectory& directory, const TempDir& dir, std::string userId, std::string deviceId,
         bool withKeyring = true)
      : transport(directory, std::move(userId), deviceId),
        path_(dir.file(deviceId + ".sqlite")),
        keyring(withKeyring ? std::make_shared<FakeSecureStorage>() : nullptr) {
    open();
  }
  // Closing the store runs to its end here, while the transport and the keyring still exist.
  ~Device() { close(); }

  // Needs path_ and keyring to be set, and the store to be open before the encryption is built on
  // it. The transport and deviceKeys are members of the device, so what they recorded survives a
  // restart.
  void open() {
    store = runUntilComplete(MatrixSdkDatabase::init("account", SqliteDatabase::open(path_),
                                                     std::nullopt, 0, keyring));
    encryption = std::make_shared<Encryption>(transport, rooms, deviceKeys, store);
  }
  // The encryption lets go of the store before the store is closed. A second call finds both
  // pointers empty and does nothing, so the destructor may follow an explicit close.
  void close() {
    encryption.reset();
    if (store) runUntilComplete(store->close());
    store.reset();
  }
  // A new process on the same file and keyring, with the stored account.
  void restart() {
    close();
    open();
    // The account comes from the store just reopened, not from memory, so what init receives is
    // what had really been saved.
    runUntilComplete(encryption->init(storedAccount()));
  }

  // Reads the client record as the application would, keyring mirror included. A missing record
  // and a record without an account both give nullopt.
  std::optional<std::string> storedAccount() {
    const auto record = runUntilComplete(store->getClient());
    if (!record || !record->contains("olm_account")) return std::nullopt;
    return record->at("olm_account");
  }
  // The account row alone, without the keyring mirror laid over it.
  std::optional<std::string> accountRow() {
    // Goes straight to the box, past getClient, so a test can tell what the file itself holds.
    return runUntilComplete(store->collection()->openBox<std::string>(
        std::string(MatrixSdkDatabase::kClientBox))->get("olm_account"));
  }
  // The mirror is one keyring entry with JSON text, and the account is a field in it. No keyring,
  // no entry and no such field all give nullopt.
  std::optional<std::string> mirroredAccount() {
    if (!keyring || !keyring->entries.contains("client_data_account")) return std::nullopt;
    const auto mirror = json::parse(keyring->entries.at("client_data_account"));
    if (!mirror.contains("olm_account")) return std::nullopt;
    return mirror.at("olm_account").get<std::string>();
  }
  // Until the account in memory is the one in the store and the keyring.
  void settle() {
    // An upload still in flight can change the account when it ends, so equality alone isn't
    // enough. Without a keyring the mirror is left out of the condition, which could otherwise
    // never hold for an existing account.
    runUntil([&] {
      const auto held = encryption->pickledOlmAccount();
      return !encryption->olmManager().uploadInFlight() && held == accountRow() &&
             (!keyring || held == mirroredAccount());
    });
  }

  DirectTransport transport;
  NoRooms rooms;
  tandrel::testing::MemoryDeviceKeys deviceKeys;

 private:
  // Fixed for the device's lifetime: each open() uses the same file, which is how rows get across
  // a restart. The TempDir has to outlive the device.
  std::string path_;

 public:
  // Null for a device built without one. The device holds it across restarts, so its entries stay
  // as a system keyring's would.
  std::shared_ptr<FakeSecureStorage> keyring;
  std::shared_ptr<MatrixSdkDatabase> store;
  std::shared_ptr<Encryption> encryption;
};

class EncryptionTest : public ::testing::Test {
 protected:
  // The library has to be initialised before a test creates or unpickles an account.
  void SetUp() override { olm::initOlmLibrary(); }

  TempDir dir;
  // Devices of one test share this directory and so see each other's keys; each test gets a new
  // fixture and starts with an empty one.
  KeyDirectory directory;
};

TEST(PickleKeyTest, TheLowBytesOfTheTextsUtf16UnitsPaddedTo32) {
  const std::string forty = "@abcdefghijklmnopqrstuvwxyz0123:example"; // 39
  struct Case {
    std::string text;
    std::vector<std::uint8_t> start;
    // Index of the first padding byte; 32 means that the text fills the key and the range checked
    // for zeros is empty.
    std::size_t zeroFrom;
  };
  // The first text has 40 characters, so 8 are cut off. The second has 10 and leaves 22 zero
  // bytes. The third is 7 bytes of UTF-8 but 4 UTF-16 units, whose low bytes are 0x40, 0xE9, 0x3D
  // and 0x00.
  const Case cases[] = {
      {forty + "X", {'@', 'a', 'b'}, 32},
      {"@bob:x.org", {'@', 'b', 'o', 'b', ':', 'x', '.', 'o', 'r', 'g'}, 10},
      // U+00E9 is one unit; U+1F600 is two (0xD83D 0xDE00).
      {"@\xC3\xA9\xF0\x9F\x98\x80", {'@', 0xE9, 0x3D, 0x00}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = toPickleKey(c.text);
    EXPECT_TRUE(std::equal(c.start.begin(), c.start.end(), key.begin()));
    EXPECT_TRUE(std::all_of(key.begin() + static_cast<long>(c.zeroFrom), key.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  // Index 31 is the ':' of the text, the last character that still fits.
  EXPECT_EQ(toPickleKey(forty + "X")[31], static_cast<std::uint8_t>((forty + "X")[31]));
}

TEST_F(EncryptionTest, ANewAccountUploadsItsSignedDeviceKeysAndAFallbackKeyAndIsStored) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  // The first upload belongs to init: once its future completes, the transport has already
  // recorded it.
  runUntilComplete(alice.encryption->init(std::nullopt));
  ASSERT_TRUE(alice.encryption->enabled());
  ASSERT_EQ(alice.transport.uploads.size(), 1u);

  const auto& keys = directory.devices["@alice:x.org"]["ALICE"];
  const auto identity = *alice.encryption->identityKey();
  const auto fingerprint = *alice.encryption->fingerprintKey();
  EXPECT_EQ(keys.deviceKeys.at("algorithms"),
            json({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_EQ(keys.deviceKeys.at("keys"),
            json({{"curve25519:ALICE", identity}, {"ed25519:ALICE", fingerprint}}));
  EXPECT_EQ(keys.deviceKeys.at("user_id"), "@alice:x.org");
  EXPECT_EQ(keys.deviceKeys.at("device_id"), "ALICE");
  // The signature is checked with the fingerprint key, the ed25519 one; the curve25519 identity
  // key can't verify it.
  EXPECT_TRUE(OlmManager::checkJsonSignature(fingerprint, keys.deviceKeys, "@alice:x.org", "ALICE"));
  EXPECT_TRUE(keys.oneTimeKeys.empty()) << "one-time keys wait for the server's count";
  ASSERT_EQ(keys.fallbackKeys.size(), 1u);
  const auto& [fallbackId, fallback] = *keys.fallbackKeys.begin();
  EXPECT_TRUE(fallbackId.starts_with("signed_curve25519:"));
  EXPECT_EQ(fallback.at("fallback"), true);
  EXPECT_TRUE(OlmManager::checkJsonSignature(fingerprint, fallback, "@alice:x.org", "ALICE"));

  // Stored under a random key of its own, which the keyring holds.
  alice.settle();
  const auto pickleKey = base64decodeUnpadded(alice.keyring->entries.at("olm_pickle_key_account"));
  // The span below is built with a fixed length of 32 from a raw pointer, so a shorter key has to
  // end the test here.
  ASSERT_EQ(pickleKey.size(), 32u);
  EXPECT_FALSE(std::equal(pickleKey.begin(), pickleKey.end(), toPickleKey("@alice:x.org").begin()));
  EXPECT_NO_THROW(olm::Account::fromPickle(
      *alice.accountRow(), std::span<const std::uint8_t, 32>(pickleKey.data(), 32)));
  EXPECT_ANY_THROW(olm::Account::fromPickle(*alice.accountRow(), toPickleKey("@alice:x.org")))
      << "the user id, which anyone with the file knows, opens nothing";
}

// An account holds at most 100 one-time keys and is filled to two thirds of that, 66. With 49 on
// the server, below half, 66 - 49 = 17 are made; with 50 none are. Missing counts are treated as 0
// and give 66.
TEST_F(EncryptionTest, OneTimeKeysAreToppedUpFromTheServersCount) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::int64_t>> counts;
    // Nullopt says nothing about the fallback key and brings no new one; an empty list says that
    // it has been used and does.
    std::optional<std::vector<std::string>> unusedFallback;
    std::size_t uploads;  // 0 or 1
    std::size_t newOneTimeKeys;
    bool newFallbackKey;
    // A count of 101 is more than the account can hold, and the answer to it is one claim instead
    // of an upload.
    int claims;
  };
  const std::vector<std::string> fallbackUnused = {"signed_curve25519"};
  const Case cases[] = {
      {"49 of 100: up to two thirds", {{{"signed_curve25519", 49}}}, fallbackUnused, 1, 17, false, 0},
      {"50 of 100 with the fallback key unused", {{{"signed_curve25519", 50}}}, fallbackUnused, 0,
       0, false, 0},
      {"50 of 100, fallback key used", {{{"signed_curve25519", 50}}}, std::vector<std::string>{}, 1,
       0, true, 0},
      {"no counts at all", std::nullopt, std::nullopt, 1, 66, false, 0},
      {"more than the account holds", {{{"signed_curve25519", 101}}}, fallbackUnused, 0, 0, false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory and store, so keys uploaded in one don't count in the next.
    KeyDirectory keys;
    TempDir folder;
    Device alice(keys, folder, "@alice:x.org", "ALICE");
    runUntilComplete(alice.encryption->init(std::nullopt));
    // Drops the upload made by init, so that the sizes below refer to the call under test.
    alice.transport.uploads.clear();
    auto& manager = alice.encryption->olmManager();
    ASSERT_EQ(manager.maxNumberOfOneTimeKeys(), 100) << "libolm's maximum";

    runUntilComplete(manager.handleDeviceOneTimeKeysCount(c.counts, c.unusedFallback));
    ASSERT_EQ(alice.transport.uploads.size(), c.uploads);
    EXPECT_EQ(alice.transport.claims, c.claims);
    // Stops before back(), which must not be called on an empty list.
    if (c.uploads == 0) continue;
    const auto& upload = alice.transport.uploads.back();
    EXPECT_TRUE(upload.deviceKeys.is_null()) << "device keys go up once, with the new account";
    EXPECT_EQ(upload.oneTimeKeys.size(), c.newOneTimeKeys);
    EXPECT_EQ(upload.fallbackKeys.size(), c.newFallbackKey ? 1u : 0u);
    for (const auto& [id, key] : upload.oneTimeKeys.items()) {
      EXPECT_TRUE(id.starts_with("signed_curve25519:")) << id;
      EXPECT_FALSE(key.contains("fallback"));
      EXPECT_TRUE(OlmManager::checkJsonSignature(*alice.encryption->fingerprintKey(), key,
                                                 "@alice:x.org", "ALICE"));
    }
    // The account's oneTimeKeys() lists the unpublished keys, so an empty list means that the
    // uploaded ones were marked. The test for a value comes first because the pickle is
    // dereferenced after it.
    EXPECT_TRUE(manager.pickledOlmAccount() &&
                olm::Account::fromPickle(*manager.pickledOlmAccount(), manager.pickleKey())
                    .oneTimeKeys()
                    .empty())
        << "what the server took is marked published";
  }
}

TEST_F(EncryptionTest, AnUploadTheServerRefusesOrMiscountsGivesFalseAndKeepsTheKeysForTheNext) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  auto& manager = alice.encryption->olmManager();

  // The offset is added to what the directory holds: 42 uploaded keys and 24 make 66, the same as
  // the old count plus the new keys, so the upload counts as successful.
  alice.transport.countOffset = 24;  // the server holds 24 keys from before
  EXPECT_TRUE(runUntilComplete(manager.uploadKeys({.oldKeyCount = 24, .unusedFallbackKey = true})))
      << "42 new keys, and the server counts 66";
  EXPECT_EQ(alice.transport.uploads.back().oneTimeKeys.size(), 42u);

  alice.transport.refuse = true;
  // An old count of 63 asks for 66 - 63 = 3 keys. The refusal leaves them in the account,
  // unpublished.
  EXPECT_FALSE(runUntilComplete(manager.uploadKeys({.oldKeyCount = 63})));
  // A copy, because the next upload adds to the list and may move its elements.
  const auto offered = alice.transport.uploads.back().oneTimeKeys;
  EXPECT_EQ(offered.size(), 3u);

  alice.transport.refuse = false;
  // The directory now holds 42 + 3 = 45 keys, and the offset of 24 makes it 69. The keys did
  // arrive, but the count differs from 63 + 3, so the result is false.
  EXPECT_FALSE(runUntilComplete(manager.uploadKeys({.oldKeyCount = 63})))
      << "the server counts 69 where 66 were expected";
  EXPECT_EQ(alice.transport.uploads.back().oneTimeKeys, offered)
      << "the refused keys are offered again, and no more are made";
}

TEST_F(EncryptionTest, ASecondUploadWhileOneIsInFlightIsRefusedAtOnce) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  auto& manager = alice.encryption->olmManager();
  // While this completer is set, an upload is recorded by the transport and then waits for it.
  alice.transport.hold.emplace();
  auto first = manager.uploadKeys({.oldKeyCount = 0});
  // One upload came from init, so the second is the held one; from here on it is certainly in
  // flight.
  runUntil([&] { return alice.transport.uploads.size() == 2; });
  EXPECT_FALSE(runUntilComplete(manager.uploadKeys({.oldKeyCount = 0})));
  alice.transport.hold->complete();
  // Cleared so that later uploads don't wait.
  alice.transport.hold.reset();
  EXPECT_TRUE(runUntilComplete(first));
  // The refused call never reached the transport.
  EXPECT_EQ(alice.transport.uploads.size(), 2u);
}

TEST_F(EncryptionTest, SignedJsonKeepsOtherSignaturesAndOnlyTheSignedTextChecks) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  const auto& manager = alice.encryption->olmManager();
  const auto key = *alice.encryption->fingerprintKey();
  // Starts with another user's signature and an unsigned part, both of which signing has to carry
  // over unchanged.
  const json object = {{"a", 1},
                       {"unsigned", {{"age", 5}}},
                       {"signatures", {{"@bob:x.org", {{"ed25519:BOB", "sig"}}}}}};
  const auto signedObject = manager.signJson(object);
  EXPECT_EQ(signedObject.at("signatures").at("@bob:x.org"), json({{"ed25519:BOB", "sig"}}));
  EXPECT_EQ(signedObject.at("unsigned"), object.at("unsigned"));

  struct Case {
    const char* name;
    json object;
    bool valid;
  };
  auto changedUnsigned = signedObject;
  changedUnsigned["unsigned"] = {{"age", 9}};
  auto changed = signedObject;
  changed["a"] = 2;
  auto otherDevice = signedObject;
  // Replaces the whole entry of this user, so the signature made by ALICE is gone and one under
  // another device id is left.
  otherDevice["signatures"]["@alice:x.org"] = {{"ed25519:OTHER", "x"}};
  const Case cases[] = {
      {"as signed", signedObject, true},
      {"unsigned data is not signed", changedUnsigned, true},
      {"a signed value changed", changed, false},
      {"no signature of this device", otherDevice, false},
      {"no signatures", json{{"a", 1}}, false},
      {"signatures not an object", json{{"a", 1}, {"signatures", "x"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OlmManager::checkJsonSignature(key, c.object, "@alice:x.org", "ALICE"), c.valid)
        << c.name;
  }
  // Bob's entry has a signature for ed25519:BOB but none for ed25519:ALICE, so a valid signature
  // under one user doesn't count for another.
  EXPECT_FALSE(OlmManager::checkJsonSignature(key, signedObject, "@bob:x.org", "ALICE"));

  // Built but never passed through init, so it has no account: the getters give nullopt, while
  // signing throws.
  Device noAccount(directory, dir, "@carol:x.org", "CAROL");
  EXPECT_FALSE(noAccount.encryption->pickledOlmAccount());
  EXPECT_FALSE(noAccount.encryption->identityKey());
  try {
    noAccount.encryption->olmManager().signJson(object);
    ADD_FAILURE() << "signed without an account";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encryption is disabled");
  }
}

TEST_F(EncryptionTest, TheAccountSurvivesARestartAndAnOldPickleIsReadAndPickledAgain) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  alice.settle();
  const auto identity = alice.encryption->identityKey();
  alice.restart();
  EXPECT_EQ(alice.encryption->identityKey(), identity);
  // The transport lives on through the restart, so the one upload counted here is still that of
  // the first init.
  EXPECT_EQ(alice.transport.uploads.size(), 1u) << "a restored account uploads nothing";

  // A store from before the account had a key of its own: the pickle is
  // keyed with the user id, and the keyring holds no pickle key yet.
  auto old = olm::Account::create();
  const auto oldPickle = old.pickle(toPickleKey("@alice:x.org"));
  // Removes the mirrored account along with the pickle key; a mirror left behind would be laid
  // over the old pickle when the record is read.
  alice.keyring->entries.clear();
  runUntilComplete(alice.store->updateClientKeys(oldPickle));
  alice.restart();
  // The identity is that of the old account, not of the one alice started with, so the old pickle
  // really was read.
  EXPECT_EQ(alice.encryption->identityKey(), old.identityKeys().curve25519);
  alice.settle();
  EXPECT_TRUE(alice.accountRow() != oldPickle) << "pickled again";
  EXPECT_TRUE(alice.keyring->entries.contains("olm_pickle_key_account"));
  EXPECT_ANY_THROW(olm::Account::fromPickle(*alice.accountRow(), toPickleKey("@alice:x.org")));
  // This second restart has to open the new pickle with the key now in the keyring.
  alice.restart();
  EXPECT_EQ(alice.encryption->identityKey(), old.identityKeys().curve25519);

  // Without a keyring, the user id's key is the key, as it always was.
  Device bob(directory, dir, "@bob:x.org", "BOB", false);
  runUntilComplete(bob.encryption->init(std::nullopt));
  bob.settle();
  EXPECT_NO_THROW(olm::Account::fromPickle(*bob.accountRow(), toPickleKey("@bob:x.org")));
  const auto bobIdentity = bob.encryption->identityKey();
  bob.restart();
  EXPECT_EQ(bob.encryption->identityKey(), bobIdentity);
}

TEST_F(EncryptionTest, ARefusedAnswersOneTimeKeyStepChangesNothingAndItsRetryUploadsOnce) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  alice.settle();
  const auto before = alice.encryption->pickledOlmAccount();
  const auto keyringBefore = alice.keyring->entries;
  // A count of 24 calls for 66 - 24 = 42 new keys.
  const std::map<std::string, std::int64_t> counts = {{"signed_curve25519", 24}};

  {
    SessionChanges refused;  // its answer's transaction failed: never applied
    // The step is only collected in the SessionChanges. Here the object is destroyed without
    // apply(), so neither the account, its row nor the keyring may change.
    alice.encryption->handleOneTimeKeyCounts(counts, std::nullopt, refused);
  }
  // Gives work started too early the chance to run, so that the checks below would notice it.
  pumpEventQueue();
  EXPECT_EQ(alice.transport.uploads.size(), 1u);
  EXPECT_TRUE(alice.encryption->pickledOlmAccount() == before);
  EXPECT_TRUE(alice.accountRow() == before);
  EXPECT_TRUE(alice.keyring->entries == keyringBefore);

  SessionChanges committed;
  alice.encryption->handleOneTimeKeyCounts(counts, std::nullopt, committed);
  pumpEventQueue();
  EXPECT_EQ(alice.transport.uploads.size(), 1u) << "nothing before the commit";
  // Applying the changes starts the upload, which then runs on its own; hence the wait for the
  // second entry.
  committed.apply();
  runUntil([&] { return alice.transport.uploads.size() == 2; });
  alice.settle();
  EXPECT_EQ(alice.transport.uploads.back().oneTimeKeys.size(), 42u);
  pumpEventQueue();
  EXPECT_EQ(alice.transport.uploads.size(), 2u) << "once";
}

TEST_F(EncryptionTest, AnUploadEndingDuringAnotherTransactionKeepsItsRow) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  runUntilComplete(alice.encryption->init(std::nullopt));
  alice.settle();
  const auto old = alice.encryption->pickledOlmAccount();
  alice.transport.hold.emplace();
  // Starts an upload of 66 keys and returns without waiting for it; the hold keeps it open.
  alice.encryption->handleDeviceOneTimeKeysCount({{{"signed_curve25519", 0}}}, std::nullopt);
  runUntil([&] { return alice.transport.uploads.size() == 2; });

  // An answer's transaction that writes the account as it knew it, open
  // while the upload ends.
  tandrel::async::Completer<void> answerDone;
  auto store = alice.store;
  // Writes the old pickle and then stays open until answerDone completes, so the upload ends in
  // the middle of the transaction.
  auto answer = store->transaction([store, old, &answerDone]() -> Future<void> {
    co_await store->updateClientKeys(*old);
    co_await answerDone.future();
  });
  // Lets the transaction begin and write its row before the upload is released; the test depends
  // on this order.
  pumpEventQueue();
  alice.transport.hold->complete();
  alice.transport.hold.reset();
  pumpEventQueue();
  answerDone.complete();
  runUntilComplete(answer);
  // Ends when the row equals the account in memory again, so the old pickle written by the
  // transaction has to be replaced after its commit.
  alice.settle();
  const auto held = olm::Account::fromPickle(*alice.accountRow(),
                                             alice.encryption->olmManager().pickleKey());
  EXPECT_TRUE(held.oneTimeKeys().empty()) << "the row is the published account, not the answer's";
  EXPECT_EQ(directory.devices["@alice:x.org"]["ALICE"].oneTimeKeys.size(), 66u);
}

TEST_F(EncryptionTest, TwoDevicesExchangeKeysWithoutHttp) {
  Device alice(directory, dir, "@alice:x.org", "ALICE");
  Device bob(directory, dir, "@bob:x.org", "BOB");
  runUntilComplete(alice.encryption->init(std::nullopt));
  runUntilComplete(bob.encryption->init(std::nullopt));
  alice.encryption->handleDeviceOneTimeKeysCount(std::nullopt, std::nullopt);
  // The handler returns before its upload is done, and Bob can claim a key only once the directory
  // has them.
  runUntil([&] { return directory.devices["@alice:x.org"]["ALICE"].oneTimeKeys.size() == 66; });

  // Bob finds Alice's device, trusts its keys by their signature, and takes
  // one of its one-time keys, which an Olm session with it would start from.
  const auto found = runUntilComplete(bob.transport.queryKeys({{"@alice:x.org", {}}}, std::nullopt));
  const auto& device = found.deviceKeys->at("@alice:x.org").at("ALICE");
  const auto aliceKey = device.keys.at("ed25519:ALICE");
  EXPECT_EQ(aliceKey, alice.encryption->fingerprintKey());
  // The record is written back to JSON first; the check succeeds only if that keeps what was
  // signed.
  EXPECT_TRUE(OlmManager::checkJsonSignature(aliceKey, record::write<json>(device), "@alice:x.org",
                                             "ALICE"));
  const auto claimed =
      runUntilComplete(bob.transport.claimKeys({{"@alice:x.org", {{"ALICE", "signed_curve25519"}}}}));
  const auto& keysOfAlice = claimed.oneTimeKeys.at("@alice:x.org").at("ALICE");
  ASSERT_EQ(keysOfAlice.size(), 1u);
  const auto keyId = keysOfAlice.begin().key();
  const auto oneTimeKey = keysOfAlice.begin().value();
  EXPECT_TRUE(keyId.starts_with("signed_curve25519:"));
  EXPECT_TRUE(OlmManager::checkJsonSignature(aliceKey, oneTimeKey, "@alice:x.org", "ALICE"));
  // A throwaway account is enough: this shows that the claimed key and Alice's identity key are
  // usable for a session, without Bob keeping one.
  EXPECT_NO_THROW(olm::Account::create().createOutboundSession(
      device.keys.at("curve25519:ALICE"), oneTimeKey.at("key").get<std::string>()));

  // Alice's next count shows the claim; she tops up again.
  alice.encryption->handleDeviceOneTimeKeysCount({{{"signed_curve25519", 48}}}, std::nullopt);
  runUntil([&] { return alice.transport.uploads.size() == 3; });
  // With 48, below half of 100, she makes 66 - 48 = 18. It is her third upload, after the one from
  // init and the 66 keys.
  EXPECT_EQ(alice.transport.uploads.back().oneTimeKeys.size(), 18u);
}

}  // namespace
}  // namespace matrix::encryption
