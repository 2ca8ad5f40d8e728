// The online key backup against the stateful homeserver: room keys go up in
// batches after sync answers and leave the upload queue only once the
// server took them; another device of the account with the backup key from
// secret storage brings them back and reads the messages they open.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/cross_signing_identity.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_key_backup.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::testing {
namespace {

using matrix::Client;
using matrix::encryption::KeyManager;
using nlohmann::json;

constexpr const char* kRoom = "!room:localhost";
constexpr const char* kSenderKey = "senderCurve25519Key";

// The test plays the sender: it keeps the outbound sessions in `senders`, hands their keys
// straight to a client and encrypts messages with them. setUpBackup() gives the client the backup
// key and the server a version, and otherDevice() makes a second client with an empty store, whose
// only source for those room keys is the backup.
class ClientKeyBackupTest : public StatefulClientTest {
 protected:
  void SetUp() override {
    runUntilComplete(client.init({}));
    ASSERT_TRUE(client.encryption());
    firstSync(client);
  }

  static KeyManager& keys(Client& of) { return of.encryption()->keyManager(); }
  // The pass init started: a later one would wait for news.
  void firstSync(Client& of) {
    const auto done = *of.firstSyncDone;
    runUntil([&] { return done.isDone(); });
  }
  // A made-up answer, as the room model feeds its local changes.
  void madeUpAnswer(Client& of) {
    // Returns once the answer is handled, not once an upload it started is done. Tests wait for
    // that with runUntil, or pump the event queue when they expect none.
    matrix::SyncUpdate update;
    update.nextBatch = "";
    runUntilComplete(of.database()->transaction([&] { return of.handleSync(update); }));
  }

  std::size_t accountDataWrites() {
    return requestCount("PUT", {"_matrix", "client", "v3", "user", alice.id, "account_data", "*"});
  }
  // Counts requests as sent, including refused and unanswered ones, whereas backup.uploads lists
  // the batches the server took.
  std::size_t uploadRequests() { return requestCount("PUT", {"_matrix", "client", "v3", "room_keys", "keys"}); }

  // A secret-storage key holding `privateKey` as the backup key (so this
  // device has it cached) and, when given, the cross-signing identity
  // (uploaded), and a backup version of `publicKey`; the recovery key of
  // the secret-storage key.
  std::string setUpBackup(const std::string& privateKey, const std::string& publicKey,
                          const CrossSigningIdentity* identity = nullptr) {
    auto& ssss = client.encryption()->ssss();
    auto before = accountDataWrites();
    // Kept as a future, not awaited here: it completes only after the sync below. Waiting for the
    // write to reach the server first makes sure that this sync can bring it back.
    auto created = ssss.createKey();
    runUntil([&] { return accountDataWrites() == before + 1; });
    sync();
    auto opened = runUntilComplete(created);
    // Each write waits for its echo, which only a sync of this client brings.
    const auto store = [&](const char* type, const std::string& secret) {
      before = accountDataWrites();
      auto stored = opened.store(type, secret);
      runUntil([&] { return accountDataWrites() == before + 1; });
      sync();
      runUntilComplete(stored);
    };
    store(KeyManager::kBackupKeySecret, privateKey);
    if (identity) {
      // Kept in scope while the identity is uploaded, so that the password is at hand if the
      // server asks for authentication.
      const auto answers = answerAuthWith(client, alice.id, "password");
      identity->upload(client);
      store(matrix::encryption::kMasterSecret, identity->master.privateKey());
      store(matrix::encryption::kSelfSigningSecret, identity->selfSigning.privateKey());
      store(matrix::encryption::kUserSigningSecret, identity->userSigning.privateKey());
    }
    // The public key need not belong to the private key stored above: a test passes a stranger's
    // to get a version this device must not use. backedUp() counts in the version set here.
    version = backup.createVersion(alice.id, {{"public_key", publicKey}});
    return *opened.recoveryKey();
  }

  // The same device, signed in again on a store of its own, with the backup
  // key from secret storage once `recoveryKey` is given.
  std::unique_ptr<TestClient> otherDevice(const std::string& name, const std::optional<std::string>& recoveryKey) {
    // A store file of its own means no room keys and no cached backup key. Callers pass a
    // different name for each device.
    auto device = std::make_unique<TestClient>(dir.file(name + ".sqlite"));
    auto& other = device->client();
    signInWithoutRequest(other, alice);
    runUntilComplete(other.init({}));
    firstSync(other);
    if (recoveryKey) {
      // The own keys first: with the account's cross-signing identity in
      // secret storage, the unlock signs this device.
      runUntilComplete(other.updateUserDeviceKeys({alice.id}));
      // Not the default key: opened by the secret it holds.
      auto opened = other.encryption()->ssss().open(std::string(KeyManager::kBackupKeySecret));
      runUntilComplete(opened.unlock({.recoveryKey = *recoveryKey}));
      // Reads the keys again after the unlock, so that this client knows of the signature just
      // made. Without a cross-signing identity there is none, and the device stays an unknown
      // session.
      runUntilComplete(other.updateUserDeviceKeys({alice.id}));
    }
    return device;
  }
  // Counts sends, not recipients: one request addressed to three users counts as one.
  std::size_t keyRequests() {
    std::size_t count = 0;
    for (const auto& sent : toDevice.sent) count += sent.type == "m.room_key_request";
    return count;
  }

  // A room key this device received for `room`; the sender's half stays
  // here to encrypt with.
  matrix::olm::OutboundGroupSession& addSession(Client& to, const std::string& room = kRoom) {
    // Held by pointer so that the reference returned stays valid when later calls make the vector
    // grow.
    auto& outbound = senders.emplace_back(
        std::make_unique<matrix::olm::OutboundGroupSession>(matrix::olm::OutboundGroupSession::create()));
    // Nothing has been encrypted yet, so the key handed over starts at index 0 and opens every
    // message of the session.
    receive(to, *outbound, room, outbound->sessionKey(), false);
    return *outbound;
  }
  // `key` is either the session's own key, with `forwarded` false, or one made by exportAt(), with
  // `forwarded` true. The two differ in format, so flag and key have to match.
  void receive(Client& to, const matrix::olm::OutboundGroupSession& outbound, const std::string& room,
               const std::string& key, bool forwarded) {
    const json content = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                          {"room_id", room},
                          {"session_id", outbound.id()},
                          {"session_key", key}};
    KeyManager::InboundOptions options;
    options.forwarded = forwarded;
    options.senderClaimedKeys = {{"ed25519", "senderEd25519Key"}};
    runUntilComplete(keys(to).setInboundGroupSession(room, outbound.id(), kSenderKey, content, options));
  }
  // Each call moves the session on by one index, so the order of calls decides which copies can
  // open a message: the first call gives index 0, the second index 1. The event id is made from
  // the body, so messages in one room need different bodies.
  matrix::MatrixEvent message(matrix::olm::OutboundGroupSession& outbound, const std::string& body,
                              const std::string& room = kRoom) {
    const json payload = {{"type", "m.room.message"}, {"content", textMessage(body)}, {"room_id", room}};
    const json content = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                          {"sender_key", kSenderKey},
                          {"session_id", outbound.id()},
                          {"device_id", "SENDER"},
                          {"ciphertext", outbound.encrypt(payload.dump())}};
    return matrix::MatrixEvent("m.room.encrypted", content, "@bob:localhost", "$" + body,
                               matrix::timestampFromMilliseconds(1000), std::nullopt, room);
  }
  // Gives an empty string when the event stays encrypted. It looks in kRoom only, so tests with a
  // room on the server read the room's last event instead.
  std::string bodyOf(Client& of, const matrix::MatrixEvent& event) {
    const auto decrypted = runUntilComplete(of.encryption()->decryptRoomEventLoaded(kRoom, event));
    return decrypted.type == "m.room.message" ? decrypted.content.value("body", "") : "";
  }
  // The store hands out at most 50, so a result of 50 means at least that many, while 0 does mean
  // an empty queue.
  std::size_t waiting(Client& of) {
    return runUntilComplete(of.encryptionStorage().getInboundGroupSessionsToUpload()).size();
  }
  std::size_t backedUp() { return backup.count(alice.id, version); }
  // A session record as another device would have put it in the backup;
  // without `senderKey`, one that names no sender.
  matrix::KeyBackupData record(const matrix::olm::OutboundGroupSession& outbound, const char* senderKey) {
    // The session must not have encrypted anything yet: sessionKey() starts at the current index,
    // and exportAt(0) needs a copy that reaches back to 0.
    json plaintext = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                      {"forwarding_curve25519_key_chain", json::array()},
                      {"sender_claimed_keys", {{"ed25519", "senderEd25519Key"}}},
                      {"session_key", matrix::olm::InboundGroupSession::create(outbound.sessionKey()).exportAt(0)}};
    if (senderKey) plaintext["sender_key"] = senderKey;
    // Sealed with the public half of `backupKey`, so a client can open the record only with that
    // key's private half cached.
    const auto message = matrix::olm::PkEncryption(backupKey.publicKey()).encrypt(plaintext.dump());
    matrix::KeyBackupData record;
    record.sessionData = {{"ciphertext", message.ciphertext}, {"mac", message.mac}, {"ephemeral", message.ephemeralKey}};
    return record;
  }
  static std::size_t errors(const LogCapture& logs) { return logs.titles(matrix::Level::error).size(); }

  // A member initializer, so that the library is ready before `backupKey` and `identity` below are
  // created. Members are set up in the order of their declaration.
  bool olmReady = (matrix::olm::initOlmLibrary(), true);
  FakeKeyEndpoints keyEndpoints{hs};
  FakeKeyBackup backup{hs};
  FakeToDevice toDevice{hs};
  std::string version;
  std::vector<std::unique_ptr<matrix::olm::OutboundGroupSession>> senders;
  matrix::olm::PkDecryption backupKey = matrix::olm::PkDecryption::create();
  const CrossSigningIdentity identity;
};

TEST_F(ClientKeyBackupTest, WaitingSessionsGoUpFiftyAtATimeAndLeaveTheQueueOnlyOnceTheServerTookThem) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  for (int i = 0; i < 120; ++i) addSession(client);
  ASSERT_EQ(waiting(client), 50u);  // the store hands out one batch at a time

  // Refused: nothing leaves the queue, and the caller hears nothing of it.
  hs.failNext("PUT", "/_matrix/client/v3/room_keys/keys", StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
  LogCapture logs;
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  EXPECT_EQ(logs.titles(matrix::Level::error), std::vector<std::string>{"[Key Manager] Error uploading room keys"});
  EXPECT_EQ(backedUp(), 0u);

  // 120 sessions make batches of 50, 50 and 20. The fourth call finds the queue empty and sends
  // nothing, so three entries are recorded; the refused batch is not among them.
  for (int call = 0; call < 4; ++call) runUntilComplete(keys(client).uploadInboundGroupSessions());
  EXPECT_EQ(backup.uploads, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(backedUp(), 120u);
  EXPECT_EQ(waiting(client), 0u);

  // What went up is what the store holds, encrypted to the backup key.
  const auto& session = *senders.front();
  const auto record = backup.sessions(alice.id, version).at(kRoom).at(session.id());
  EXPECT_EQ(record.at("first_message_index"), 0);
  EXPECT_EQ(record.at("is_verified"), false);
  const auto& data = record.at("session_data");
  const auto plaintext = json::parse(backupKey.decrypt({data.at("ciphertext"), data.at("mac"), data.at("ephemeral")}));
  EXPECT_EQ(plaintext.at("sender_key"), kSenderKey);
  EXPECT_EQ(plaintext.at("sender_claimed_keys"), json({{"ed25519", "senderEd25519Key"}}));
  // The backup carries the session in its export format, hence import() and not create(). The same
  // id shows that it is the same session.
  EXPECT_EQ(matrix::olm::InboundGroupSession::import(plaintext.at("session_key").get<std::string>()).id(),
            session.id());
}

TEST_F(ClientKeyBackupTest, AnotherDeviceWithTheRecoveryKeyRestoresTheKeysAndReadsTheHistory) {
  const auto recoveryKey = setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  auto& first = addSession(client);
  auto& second = addSession(client);
  const auto hello = message(first, "hello");
  const auto later = message(second, "later");
  // Every answer starts an upload, also a made-up one.
  madeUpAnswer(client);
  runUntil([&] { return backedUp() == 2; });

  // Signed in without the recovery key, so the failures below show that the phone has no other way
  // to these messages. What it reads later must have come from the backup.
  auto phoneAccount = otherDevice("phone", std::nullopt);
  auto& phone = phoneAccount->client();
  EXPECT_EQ(bodyOf(phone, hello), "");
  // Without the key the backup cannot be read, and that is no error.
  runUntilComplete(keys(phone).loadAllKeys());
  EXPECT_EQ(bodyOf(phone, hello), "");

  // Unlocking is enough to have the backup key cached on this device; the test makes no separate
  // call for it.
  auto opened = phone.encryption()->ssss().open(std::string(KeyManager::kBackupKeySecret));
  runUntilComplete(opened.unlock({.recoveryKey = recoveryKey}));
  EXPECT_TRUE(runUntilComplete(keys(phone).isCached()));
  runUntilComplete(keys(phone).loadAllKeys());
  EXPECT_EQ(bodyOf(phone, hello), "hello");
  EXPECT_EQ(bodyOf(phone, later), "later");
  // Restored keys are not queued to go up again.
  EXPECT_EQ(waiting(phone), 0u);
  const auto uploads = backup.uploads.size();
  madeUpAnswer(phone);
  // An upload started by the answer would run on its own, so it gets time to show before the count
  // is compared.
  pumpEventQueue();
  EXPECT_EQ(backup.uploads.size(), uploads);
}

TEST_F(ClientKeyBackupTest, OneSessionComesBackOnRequestAndAHeldEarlierCopyIsKept) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  auto& session = addSession(client);
  // Taken before the first message, so it starts at index 0. The two messages below then use up
  // the indexes 0 and 1.
  const auto key = session.sessionKey();
  const auto first = message(session, "first");
  const auto second = message(session, "second");
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  ASSERT_EQ(backedUp(), 1u);

  // A device that holds the session from index 1 only.
  auto otherAccount = otherDevice("other", std::nullopt);
  auto& other = otherAccount->client();
  // A copy exported at index 1 cannot go back, so it opens the second message but not the first.
  const auto exported = matrix::olm::InboundGroupSession::create(key).exportAt(1);
  receive(other, session, kRoom, exported, true);
  EXPECT_EQ(bodyOf(other, first), "");
  EXPECT_EQ(bodyOf(other, second), "second");

  // This device has the key cached; the backup's copy from index 0 wins.
  runUntilComplete(keys(client).loadSingleKey(kRoom, session.id()));
  EXPECT_EQ(bodyOf(client, first), "first");
  // A session the backup lacks reaches the caller as the server's answer.
  EXPECT_THROW(runUntilComplete(keys(client).loadSingleKey(kRoom, "unknown")), matrix::MatrixException);
}

TEST_F(ClientKeyBackupTest, ABackupOfAnotherKeyGetsNothingAndRestoresNothing) {
  const auto stranger = matrix::olm::PkDecryption::create();
  // The private key cached here and the public key of the version belong to different pairs.
  // Uploading would seal the room keys for whoever holds the other half.
  setUpBackup(backupKey.privateKey(), stranger.publicKey());
  addSession(client);
  LogCapture logs;
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  EXPECT_EQ(uploadRequests(), 0u);
  EXPECT_EQ(waiting(client), 1u);
  // A key is judged against the version on the server, not against the cached one, so the
  // stranger's private key is the valid one here.
  EXPECT_FALSE(runUntilComplete(keys(client).isBackupKeyValid(backupKey.privateKey())));
  EXPECT_TRUE(runUntilComplete(keys(client).isBackupKeyValid(stranger.privateKey())));

  // Whoever holds that version's key filled it: none of it is taken.
  auto foreign = matrix::olm::OutboundGroupSession::create();
  // Correctly sealed for this version and complete with a sender key, so the record is refused
  // because the version's key is not the cached one, not because it is damaged.
  const auto sealed = matrix::olm::PkEncryption(stranger.publicKey())
                          .encrypt(json{{"algorithm", matrix::encryption::kMegolmAlgorithm},
                                        {"sender_key", kSenderKey},
                                        {"session_key", foreign.sessionKey()}}
                                       .dump());
  matrix::RoomKeys planted;
  planted.rooms[kRoom].sessions[foreign.id()].sessionData = {
      {"ciphertext", sealed.ciphertext}, {"mac", sealed.mac}, {"ephemeral", sealed.ephemeralKey}};
  runUntilComplete(keys(client).loadFromResponse(planted));
  EXPECT_EQ(keys(client).getInboundGroupSession(kRoom, foreign.id()), nullptr);
  EXPECT_EQ(errors(logs), 0u);

  // A new version of the account's own key takes what waits.
  backup.deleteVersion(alice.id, version);
  // `version` has to be set anew, since backedUp() would otherwise go on counting in the deleted
  // one. The session refused before is still queued, so it goes up without being added again.
  version = backup.createVersion(alice.id, {{"public_key", backupKey.publicKey()}});
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  EXPECT_EQ(backedUp(), 1u);
  EXPECT_EQ(waiting(client), 0u);
}

TEST_F(ClientKeyBackupTest, UnreadableSessionsAreSkippedAndTheRestComesThrough) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  // A stored row whose pickle no key opens: it cannot go up, nor hold up the queue.
  runUntilComplete(client.encryptionStorage().storeInboundGroupSession(kRoom, "broken", "no pickle", "{}", "{}",
                                                                        "{}", kSenderKey, "{}"));
  addSession(client);
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  // Two sessions were queued and one went up, yet the queue is empty afterwards: the unreadable
  // row is taken out as well, or it would come back with every batch.
  EXPECT_EQ(backup.uploads, std::vector<std::size_t>{1});
  EXPECT_EQ(waiting(client), 0u);

  // Of a payload, what cannot be decrypted or read is logged and skipped.
  matrix::olm::OutboundGroupSession fresh = matrix::olm::OutboundGroupSession::create();
  matrix::olm::OutboundGroupSession tampered = matrix::olm::OutboundGroupSession::create();
  matrix::olm::OutboundGroupSession noSender = matrix::olm::OutboundGroupSession::create();
  matrix::RoomKeys payload;
  auto& sessions = payload.rooms[kRoom].sessions;
  sessions[fresh.id()] = record(fresh, kSenderKey);
  sessions[tampered.id()] = record(tampered, kSenderKey);
  // Only the authentication code is replaced, so the record still has all its fields and fails at
  // decryption.
  sessions[tampered.id()].sessionData["mac"] = "AAAAAAAAAAA";
  sessions[noSender.id()] = record(noSender, nullptr);
  sessions["no data"].sessionData = json::object();
  // Encrypted after the records were made. The other way round the session would already stand at
  // index 1, and record() could not export it from 0.
  const auto hello = message(fresh, "hello");
  const auto other = message(tampered, "other");
  LogCapture logs;
  runUntilComplete(keys(client).loadFromResponse(payload));
  // Three of the four entries are unusable, but only two errors are logged, so one of them is
  // passed over without an error.
  EXPECT_EQ(errors(logs), 2u);
  EXPECT_EQ(bodyOf(client, hello), "hello");
  EXPECT_EQ(bodyOf(client, other), "");
  EXPECT_EQ(keys(client).getInboundGroupSession(kRoom, noSender.id()), nullptr);
  EXPECT_EQ(waiting(client), 0u);
}

TEST_F(ClientKeyBackupTest, OneUploadRunsAtATimeAndAnExplicitOneWaitsForItsTurn) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  // More than one batch: 50 sessions for the first call and 10 for the second.
  for (int i = 0; i < 60; ++i) addSession(client);
  std::vector<PendingReply> held;
  hs.on("PUT", "/_matrix/client/v3/room_keys/keys").replyLater([&](const RecordedRequest&, PendingReply reply) {
    // Only the first upload is held open; the later one is answered at once. The test decides the
    // replies itself, so it counts requests and the queue, not the sessions in the backup.
    if (held.empty()) {
      held.push_back(reply);
    } else {
      reply.send(Answer::json(200, {{"count", 60}, {"etag", "2"}}));
    }
  });
  auto first = keys(client).uploadInboundGroupSessions();
  runUntil([&] { return uploadRequests() == 1; });
  // An answer meanwhile skips; an explicit call waits for the one running.
  madeUpAnswer(client);
  auto second = keys(client).uploadInboundGroupSessions();
  pumpEventQueue();
  EXPECT_EQ(uploadRequests(), 1u);
  EXPECT_FALSE(second.isDone());

  held.front().send(Answer::json(200, {{"count", 50}, {"etag", "1"}}));
  runUntilComplete(first);
  runUntilComplete(second);
  // The first request took 50 sessions and the waiting call the other 10. The answer in between
  // added no request.
  EXPECT_EQ(uploadRequests(), 2u);
  EXPECT_EQ(waiting(client), 0u);
}

TEST_F(ClientKeyBackupTest, ABetterCopyStoredWhileItsBatchUploadsStaysQueued) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  auto session = matrix::olm::OutboundGroupSession::create();
  const auto from0 = session.sessionKey();
  session.encrypt("{}");
  // The store first gets a copy that starts at index 1, although the session has a key from index
  // 0, which is kept back for later.
  receive(client, session, kRoom, matrix::olm::InboundGroupSession::create(from0).exportAt(1), true);

  std::vector<PendingReply> held;
  hs.on("PUT", "/_matrix/client/v3/room_keys/keys").replyLater([&](const RecordedRequest&, PendingReply reply) {
    held.push_back(reply);
  });
  auto upload = keys(client).uploadInboundGroupSessions();
  runUntil([&] { return held.size() == 1; });
  // The better copy arrives while the server still holds the request with the old one. If the
  // reply cleared the session by its id alone, the copy from index 0 would never go up.
  receive(client, session, kRoom, from0, false);
  held.front().send(Answer::json(200, {{"count", 1}, {"etag", "1"}}));
  runUntilComplete(upload);
  EXPECT_EQ(waiting(client), 1u);

  auto again = keys(client).uploadInboundGroupSessions();
  runUntil([&] { return held.size() == 2; });
  // Read while the reply is still held, so the last request recorded is this upload.
  const auto sent = hs.scripted().requests().back().bodyJson();
  EXPECT_EQ(sent.at("rooms").at(kRoom).at("sessions").at(session.id()).at("first_message_index"), 0);
  held.back().send(Answer::json(200, {{"count", 1}, {"etag", "2"}}));
  runUntilComplete(again);
  EXPECT_EQ(waiting(client), 0u);
}

TEST_F(ClientKeyBackupTest, RestoresReadTheVersionAtMostOnceInFiveMinutesAndUploadsAlwaysAfresh) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  const auto versionReads = [&] { return requestCount("GET", {"_matrix", "client", "v3", "room_keys", "version"}); };
  // From here on, time moves only by advance(), so the age of a version that was read is exact.
  async::ScopedFakeClock clock;
  const auto before = versionReads();
  runUntilComplete(keys(client).loadAllKeys());
  runUntilComplete(keys(client).loadAllKeys());
  EXPECT_EQ(versionReads(), before + 1);
  clock->advance(std::chrono::minutes(4));
  runUntilComplete(keys(client).loadAllKeys());
  EXPECT_EQ(versionReads(), before + 1);
  // Four minutes and one make exactly five, and at that age the version is already read again.
  clock->advance(std::chrono::minutes(1));
  runUntilComplete(keys(client).loadAllKeys());
  EXPECT_EQ(versionReads(), before + 2);

  addSession(client);
  // The version was read just before, with no time passed since, and the upload still asks the
  // server.
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  EXPECT_EQ(versionReads(), before + 3);
}

TEST_F(ClientKeyBackupTest, WithoutTheKeyCachedNothingIsUploadedOrRestoredAndNothingFails) {
  // The version is there, but secret storage was never set up, so this device has no backup key.
  // What waits has to stay queued until it gets one.
  version = backup.createVersion(alice.id, {{"public_key", backupKey.publicKey()}});
  addSession(client);
  LogCapture logs;
  madeUpAnswer(client);
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  runUntilComplete(keys(client).loadAllKeys());
  EXPECT_FALSE(runUntilComplete(keys(client).isCached()));
  EXPECT_EQ(uploadRequests(), 0u);
  EXPECT_EQ(waiting(client), 1u);
  EXPECT_EQ(errors(logs), 0u);
}

TEST_F(ClientKeyBackupTest, ALogoutUploadsTheWaitingKeysFirst) {
  setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  addSession(client);
  addSession(client);
  // Nothing has started an upload so far: addSession() only queues. The logout has to send the
  // keys while its access token still works.
  runUntilComplete(client.logout());
  EXPECT_EQ(backedUp(), 2u);
  EXPECT_FALSE(client.isLogged());
}

TEST_F(ClientKeyBackupTest, AMessageWhoseKeyIsOnlyInTheBackupBecomesReadableOnTheOtherDevice) {
  // With the identity in secret storage, unlocking lets the phone sign itself, and a signed device
  // may ask for missing keys on its own.
  const auto recoveryKey = setUpBackup(backupKey.privateKey(), backupKey.publicKey(), &identity);
  const auto room = hs.createRoom(alice, {.name = "Secret", .encrypted = true});
  auto& session = addSession(client, room.id);
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  auto phoneAccount = otherDevice("phone", recoveryKey);
  auto& phone = phoneAccount->client();
  ASSERT_FALSE(phone.isUnknownSession()) << "signed when it unlocked secret storage";

  // Only the content of the built message is sent, so the event's sender is alice, not the one
  // that message() names.
  hs.sendEvent(room, alice, "m.room.encrypted", message(session, "from the backup", room.id).content);
  runUntilComplete(phone.oneShotSync());
  // Undecryptable in the answer; asked for once it is in, and read in place.
  runUntil([&] {
    const auto held = phone.getRoomById(room.id);
    return held && held->lastEvent && held->lastEvent->type == "m.room.message";
  });
  EXPECT_EQ(phone.getRoomById(room.id)->lastEvent->content.value("body", ""), "from the backup");
  // The key came from the backup, so no other device had to be asked for it.
  EXPECT_EQ(keyRequests(), 0u);
}

TEST_F(ClientKeyBackupTest, ADeviceTheAccountHasNotSignedAsksNobodyOfItselfButAsksWhenTold) {
  const auto recoveryKey = setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  const auto room = hs.createRoom(alice, {.name = "Secret", .encrypted = true});
  auto& session = addSession(client, room.id);
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  auto phoneAccount = otherDevice("phone", recoveryKey);
  auto& phone = phoneAccount->client();
  ASSERT_TRUE(phone.isUnknownSession());
  // The phone could read the backup, so the missing signature is the only thing that holds it back
  // below.
  ASSERT_TRUE(runUntilComplete(keys(phone).isCached()));
  const auto restores = [&] { return requestCount("GET", {"_matrix", "client", "v3", "room_keys", "keys", "*", "*"}); };

  hs.sendEvent(room, alice, "m.room.encrypted", message(session, "from the backup", room.id).content);
  runUntilComplete(phone.oneShotSync());
  // Gives a key request time to show, so that the zero counts below mean that none was started.
  pumpEventQueue();
  EXPECT_EQ(phone.getRoomById(room.id)->lastEvent->type, "m.room.encrypted");
  EXPECT_EQ(restores(), 0u) << "not even the backup";
  // Calls the automatic path directly: it makes the same check, so an unsigned device stays silent
  // here as well.
  runUntilComplete(keys(phone).maybeAutoRequest(room.id, session.id(), kSenderKey, false, true));
  EXPECT_EQ(restores(), 0u);
  EXPECT_EQ(keyRequests(), 0u);

  // Asked by name, as the event's own key request does.
  runUntilComplete(keys(phone).request(room.id, session.id(), kSenderKey, false));
  EXPECT_EQ(restores(), 1u);
  // The event is not sent again: once the key is in, the last event the room already holds is
  // replaced by its readable form.
  runUntil([&] { return phone.getRoomById(room.id)->lastEvent->type == "m.room.message"; });
}

TEST_F(ClientKeyBackupTest, AKeyRequestGoesToEveryDeviceOfTheJoinedInvitedAndKnockingMembers) {
  const auto bob = hs.addUser("@bob:localhost", "b");
  const auto carol = hs.addUser("@carol:localhost", "c");
  const auto dave = hs.addUser("@dave:localhost", "d");
  // The four users cover the cases: alice has joined, bob stays invited, carol knocks, and dave
  // joins and leaves again.
  const auto room = hs.createRoom(alice, {.name = "Secret", .encrypted = true, .invite = {bob.id, dave.id}});
  hs.join(room, dave);
  hs.leave(room, dave);
  hs.sendState(room, carol, "m.room.member", carol.id, {{"membership", "knock"}});
  // Brings the member changes to the client, which has to know them before it can address the
  // request.
  sync();

  const auto missing = matrix::olm::OutboundGroupSession::create();
  runUntilComplete(keys(client).request(room.id, missing.id(), kSenderKey, false));
  runUntil([&] { return keyRequests() == 1; });
  // Looked up by type, since other to-device messages may have been sent before it.
  const auto sent = std::find_if(toDevice.sent.begin(), toDevice.sent.end(),
                                 [](const auto& send) { return send.type == "m.room_key_request"; });
  std::vector<std::string> users;
  for (const auto& [userId, devices] : sent->messages.items()) {
    users.push_back(userId);
    // The device id "*" addresses all devices of a user, so the sender need not know them one by
    // one.
    EXPECT_TRUE(devices.contains("*")) << userId;
  }
  // The JSON object keeps its keys sorted, so this order does not depend on the order of the
  // members in the room.
  EXPECT_EQ(users, (std::vector<std::string>{alice.id, bob.id, carol.id})) << "not the one who left";
}

TEST_F(ClientKeyBackupTest, OtherDevicesAreAskedOnlyWhenTheBackupLacksTheSessionFromItsStart) {
  const auto recoveryKey = setUpBackup(backupKey.privateKey(), backupKey.publicKey());
  const auto room = hs.createRoom(alice, {.name = "Secret", .encrypted = true});
  auto& backedUpSession = addSession(client, room.id);
  runUntilComplete(keys(client).uploadInboundGroupSessions());
  auto phoneAccount = otherDevice("phone", recoveryKey);
  auto& phone = phoneAccount->client();

  // The backup holds this session from index 0, so the request ends there and no device is asked.
  runUntilComplete(keys(phone).request(room.id, backedUpSession.id(), kSenderKey, false));
  EXPECT_NE(keys(phone).getInboundGroupSession(room.id, backedUpSession.id()), nullptr);
  EXPECT_EQ(keyRequests(), 0u);

  LogCapture logs;
  const auto missing = matrix::olm::OutboundGroupSession::create();
  // With true as the last argument the request stops at the backup. The same call with false goes
  // on to the other devices.
  runUntilComplete(keys(phone).request(room.id, missing.id(), kSenderKey, true));
  EXPECT_EQ(keyRequests(), 0u);
  runUntilComplete(keys(phone).request(room.id, missing.id(), kSenderKey, false));
  runUntil([&] { return keyRequests() == 1; });
  const auto infos = logs.titles(matrix::Level::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "[KeyManager] Key not in online key backup, requesting it from other devices..."),
            infos.end());
  // A session the backup lacks is an expected case: it is logged as information, not as an error.
  EXPECT_EQ(errors(logs), 0u);
}

}  // namespace
}  // namespace tandrel::testing
