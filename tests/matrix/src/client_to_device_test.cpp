// Two clients with their encryption on the stateful homeserver: device keys
// found through an encrypted room and device-list changes, Olm-encrypted
// to-device messages both ways, session repair, and what a refused or
// repeated answer leaves behind.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Client;
using nlohmann::json;

using Device = TestDevice;

// An answer holding one to-device message, as the server sends it.
matrix::SyncUpdate toDeviceAnswer(const std::string& sender, const json& content, const std::string& batch) {
  // In the event list the outermost braces make the array, the next ones its single event object
  // and the innermost the key-value pairs. With one level fewer the list would become an object.
  return matrix::record::read<matrix::SyncUpdate>(json{
      {"next_batch", batch},
      {"to_device", {{"events", {{{"sender", sender}, {"type", "m.room.encrypted"}, {"content", content}}}}}}});
}

class ClientToDeviceTest : public ::testing::Test, protected EncryptedHomeserver {
 protected:
  ClientToDeviceTest() {
    // Has to come before the init() calls below, which set up the encryption of both devices.
    matrix::olm::initOlmLibrary();
    // Both in one encrypted room: each tracks the other's devices.
    hs.join(room, bobUser);
    alice.init();
    bob.init();
    // Alice heard of Bob's keys after her first answer: the next one lists him.
    alice.sync();
    // The uploads finish on their own time. Waiting until the server holds 66 one-time keys for
    // each device gives the tests that compare key counts a settled start.
    runUntil([&] {
      return keys.oneTimeKeyCount(aliceUser.id, alice.session.deviceId) == 66 &&
             keys.oneTimeKeyCount(bobUser.id, bob.session.deviceId) == 66;
    });
  }
  // Members and bases are destroyed only after this body, so delayed work that falls due within
  // the two hours still runs while the devices and the homeserver exist.
  ~ClientToDeviceTest() override {
    alice.close();
    bob.close();
    clock.advance(2h);
    pumpEventQueue();
  }

  // `from` sends to `to`, which syncs and gives what it received.
  matrix::ToDeviceEvent exchange(Device& from, Device& to, const std::string& text) {
    auto devices = from.devicesOf(to);
    // EXPECT and not ASSERT, here and below: a failing ASSERT returns without a value, which a
    // function with a result does not allow.
    EXPECT_EQ(devices.size(), 1u);
    runUntilComplete(from.client->sendToDeviceEncrypted(devices, "m.test", {{"text", text}}));
    // Cleared first so that the count below covers this message alone.
    to.received.clear();
    to.sync();
    EXPECT_EQ(to.received.size(), 1u);
    clock.advance(1s);
    // back() on an empty vector is undefined, so a lost message gives a placeholder of type
    // "none", and the caller's comparisons then fail normally.
    return to.received.empty() ? matrix::ToDeviceEvent("none", json::object(), "") : to.received.back();
  }
  // Counts over the whole test, not since the last call, so callers compare with running totals.
  // Encrypted sends appear under "m.room.encrypted" whatever type they carry inside.
  std::size_t sentBy(const Device& device, const std::string& type) {
    std::size_t count = 0;
    for (const auto& send : toDevice.sent) count += send.from.deviceId == device.session.deviceId && send.type == type;
    return count;
  }

  // The order of these members matters: each is initialised from the ones above it, the room from
  // both users and the devices from the homeserver that joined them.
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  FakeRoom room = hs.createRoom(aliceUser, {.encrypted = true, .invite = {bobUser.id}});
  Device alice{hs, aliceUser, dir, "alice"};
  Device bob{hs, bobUser, dir, "bob"};
};

TEST_F(ClientToDeviceTest, TwoClientsExchangeOlmMessagesBothWaysInTheMatrixFormat) {
  ASSERT_EQ(alice.devicesOf(bob).size(), 1u) << "found through the room and the device-list change";
  ASSERT_EQ(bob.devicesOf(alice).size(), 1u);

  const auto first = exchange(alice, bob, "hello");
  EXPECT_EQ(first.type, "m.test");
  EXPECT_EQ(first.content, json({{"text", "hello"}}));
  EXPECT_EQ(first.senderId, aliceUser.id);
  ASSERT_TRUE(first.encryptedContent);
  // The envelope as every Matrix client reads it.
  const auto& envelope = toDevice.sent.back();
  EXPECT_EQ(envelope.type, "m.room.encrypted");
  // Messages are keyed by user id and then device id, the ciphertext by the recipient's identity
  // key. These references are last used before the next exchange adds to the log of sends.
  const auto& content = envelope.messages.at(bobUser.id).at(bob.session.deviceId);
  EXPECT_EQ(content.at("algorithm"), "m.olm.v1.curve25519-aes-sha2");
  EXPECT_EQ(content.at("sender_key"), alice.identityKey());
  // Type 0 is an Olm pre-key message, which carries what the receiver needs to set up the session.
  EXPECT_EQ(content.at("ciphertext").at(bob.identityKey()).at("type"), 0);

  const auto reply = exchange(bob, alice, "hi alice");
  EXPECT_EQ(reply.content, json({{"text", "hi alice"}}));
  // Type 1 is an ordinary Olm message. A 0 would mean that Bob had opened a session of his own
  // instead of using the one made from Alice's pre-key message.
  EXPECT_EQ(toDevice.sent.back().messages.at(aliceUser.id).at(alice.session.deviceId)
                .at("ciphertext").at(alice.identityKey()).at("type"),
            1)
      << "Bob answers on the session Alice started";
  EXPECT_EQ(exchange(alice, bob, "again").content, json({{"text", "again"}}));
  EXPECT_EQ(alice.storedSessionsWith(bob), 1u);
  EXPECT_EQ(bob.storedSessionsWith(alice), 1u);
}

TEST_F(ClientToDeviceTest, APreKeyMessageThatAnExistingSessionDecryptsMakesNoNewSession) {
  exchange(alice, bob, "one");
  // Taken after the first exchange, whose new session has already claimed a key, so a further
  // claim would show as a lower number.
  const auto left = keys.oneTimeKeyCount(bobUser.id, bob.session.deviceId);
  // Still pre-key messages: Bob has not answered yet.
  const auto second = alice.encryptedFor(bob, "m.test", {{"text", "two"}});
  ASSERT_EQ(second.at("ciphertext").at(bob.identityKey()).at("type"), 0);
  // Put on the server directly and not through Alice's client, so Bob gets the very ciphertext
  // whose type was just checked.
  toDevice.send(alice.session, "m.room.encrypted", {{bobUser.id, {{bob.session.deviceId, second}}}});
  bob.received.clear();
  bob.sync();
  ASSERT_EQ(bob.received.size(), 1u);
  EXPECT_EQ(bob.received[0].content, json({{"text", "two"}}));
  // A pre-key message could also create a session, so a count of one shows that the stored session
  // was used.
  EXPECT_EQ(bob.storedSessionsWith(alice), 1u);
  EXPECT_EQ(keys.oneTimeKeyCount(bobUser.id, bob.session.deviceId), left) << "nothing claimed again";
}

TEST_F(ClientToDeviceTest, AnUndecryptableMessageRestoresTheSessionOnceAnHour) {
  exchange(alice, bob, "one");
  exchange(bob, alice, "two");
  // The envelope is well formed, with the right algorithm, sender key and recipient key, and only
  // the body cannot be decrypted. As type 1 it cannot start a session either, which leaves Bob
  // with a failure to repair.
  const auto bogus = [&] {
    return json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                {"sender_key", alice.identityKey()},
                {"ciphertext", {{bob.identityKey(), {{"type", 1}, {"body", "AwogbogusbogusbogusbogusbogusbogusAAA"}}}}}};
  };
  const auto claimsBefore = keys.oneTimeKeyCount(aliceUser.id, alice.session.deviceId);
  toDevice.send(alice.session, "m.room.encrypted", {{bobUser.id, {{bob.session.deviceId, bogus()}}}});
  bob.received.clear();
  bob.sync();
  ASSERT_EQ(bob.received.size(), 1u);
  EXPECT_EQ(bob.received[0].type, "m.room.encrypted") << "handed on as it came";
  // Bob's first encrypted send was the reply "two"; the second is the message that the restore
  // sends over its new session.
  runUntil([&] { return sentBy(bob, "m.room.encrypted") == 2; });
  // Opening a session towards Alice claims one of her one-time keys, so one fewer shows that the
  // restore made a new session and did not reuse the old one.
  EXPECT_EQ(keys.oneTimeKeyCount(aliceUser.id, alice.session.deviceId), claimsBefore - 1);
  alice.received.clear();
  alice.sync();
  ASSERT_EQ(alice.received.size(), 1u);
  EXPECT_EQ(alice.received[0].type, "m.dummy") << "over the new session";

  clock.advance(10min);
  toDevice.send(alice.session, "m.room.encrypted", {{bobUser.id, {{bob.session.deviceId, bogus()}}}});
  bob.sync();
  // Gives a restore that was wrongly started the chance to send before the count is checked.
  pumpEventQueue();
  EXPECT_EQ(sentBy(bob, "m.room.encrypted"), 2u) << "no second restore within the hour";
  // The unchanged count would also hold if the second message had never been handled. The log
  // entry shows that a restore was considered and skipped.
  const auto& kept = matrix::Logs::instance().keptEvents();
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const matrix::LogEvent& event) {
    return event.title == "[OlmManager] Skipping restore session, one was restored in the past hour";
  }));
}

TEST_F(ClientToDeviceTest, ARefusedAnswerLeavesNoSessionAndItsRetryMakesExactlyOne) {
  // Encrypted once and used for both attempts, so the retry sees the same pre-key message and
  // needs the same one-time key.
  const auto content = alice.encryptedFor(bob, "m.test", {{"text", "once"}});
  const auto account = bob.encryption().pickledOlmAccount();
  const auto update = toDeviceAnswer(aliceUser.id, content, "b1");
  // The answer has been processed completely when the exception is thrown. The rollback therefore
  // has to be matched by the Olm account and the sessions that the client works with, not just by
  // the rows in the database.
  auto refused = bob.client->database()->transaction([&]() -> async::Future<void> {
    co_await bob.client->processSyncAnswer(update);
    throw std::runtime_error("disk full");
  });
  failureOf<std::runtime_error>(std::move(refused));
  // Nothing may reach listeners from an answer whose transaction failed, or the retry would
  // deliver the message a second time.
  EXPECT_TRUE(bob.received.empty());
  EXPECT_EQ(bob.storedSessionsWith(alice), 0u);
  EXPECT_TRUE(runUntilComplete(bob.encryption().olmManager().getOlmSessions(alice.identityKey())).empty());
  EXPECT_TRUE(bob.encryption().pickledOlmAccount() == account) << "the one-time key is still unused";

  runUntilComplete(bob.client->database()->transaction(
      [&]() -> async::Future<void> { co_await bob.client->processSyncAnswer(update); }));
  ASSERT_EQ(bob.received.size(), 1u);
  EXPECT_EQ(bob.received[0].content, json({{"text", "once"}}));
  EXPECT_EQ(bob.storedSessionsWith(alice), 1u);
  // Creating the session used up the one-time key, so the pickled account must differ now.
  EXPECT_FALSE(bob.encryption().pickledOlmAccount() == account);
}

TEST_F(ClientToDeviceTest, AMessageDeliveredTwiceIsDispatchedOnceAndStartsNoRestore) {
  const auto content = alice.encryptedFor(bob, "m.test", {{"text", "once"}});
  const auto update = toDeviceAnswer(aliceUser.id, content, "b1");
  // The same answer twice, batch token included, each in a transaction that commits.
  for (int i = 0; i < 2; ++i) {
    runUntilComplete(bob.client->database()->transaction(
        [&]() -> async::Future<void> { co_await bob.client->processSyncAnswer(update); }));
  }
  pumpEventQueue();
  ASSERT_EQ(bob.received.size(), 1u);
  // Bob has sent nothing in this test, so even a single restore message would make this 1.
  EXPECT_EQ(sentBy(bob, "m.room.encrypted"), 0u);
  EXPECT_EQ(bob.client->encryptionErrorStream.value(), std::nullopt);
}

TEST_F(ClientToDeviceTest, ASendWhileAnAnswerDecryptsFromTheSameSessionKeepsBothRatchetSteps) {
  // One message each way first, so that both sides already share an established session when the
  // overlap begins.
  exchange(alice, bob, "start");
  exchange(bob, alice, "ack");
  const auto content = alice.encryptedFor(bob, "m.test", {{"text", "while"}});
  const auto update = toDeviceAnswer(aliceUser.id, content, "b1");

  // Bob's answer is being collected while Bob sends to Alice.
  bob.received.clear();
  // Keeps the transaction open after the answer is processed, so the message is decrypted but not
  // yet committed when the send below starts.
  async::Completer<void> hold;
  auto answer = bob.client->database()->transaction([&]() -> async::Future<void> {
    co_await bob.client->processSyncAnswer(update);
    co_await hold.future();
  });
  auto devices = bob.devicesOf(alice);
  auto send = bob.client->sendToDeviceEncrypted(devices, "m.test", {{"text", "meanwhile"}});
  // Lets the send go as far as it can while the transaction is still open; only then is the answer
  // released.
  pumpEventQueue();
  hold.complete();
  runUntilComplete(std::move(answer));
  runUntilComplete(std::move(send));
  ASSERT_EQ(bob.received.size(), 1u);

  alice.received.clear();
  alice.sync();
  ASSERT_EQ(alice.received.size(), 1u);
  EXPECT_EQ(alice.received[0].content, json({{"text", "meanwhile"}}));
  // Decrypting and encrypting each advance the same session. If one had overwritten the other's
  // step, a later message in one of the two directions would fail to decrypt.
  EXPECT_EQ(exchange(alice, bob, "next").content, json({{"text", "next"}}));
  EXPECT_EQ(exchange(bob, alice, "next back").content, json({{"text", "next back"}}));

  // Repeats the check after a restart, when the session has to come from what was stored, so a
  // step lost only in the database shows up too.
  bob.restart();
  EXPECT_EQ(exchange(alice, bob, "after restart").content, json({{"text", "after restart"}}));
  EXPECT_EQ(exchange(bob, alice, "and back").content, json({{"text", "and back"}}));
  EXPECT_EQ(bob.storedSessionsWith(alice), 1u);
}

TEST_F(ClientToDeviceTest, ARoomKeyForTwoPendingEventsDecryptsBoth) {
  // Made by the test and not by Bob's client, so Alice has no key for it until the test sends one.
  auto megolm = matrix::olm::OutboundGroupSession::create();
  // The key is exported before anything is encrypted. A Megolm key decrypts only from its current
  // index onwards, so one taken after "one" could not open that message.
  const auto roomKey = json{{"algorithm", "m.megolm.v1.aes-sha2"},
                            {"room_id", room.id},
                            {"session_id", megolm.id()},
                            {"session_key", megolm.sessionKey()}};
  const auto bobSends = [&](const std::string& body, matrix::olm::OutboundGroupSession& session) {
    const json payload = {{"type", "m.room.message"}, {"content", textMessage(body)}, {"room_id", room.id}};
    return hs.sendEvent(room, bobUser, "m.room.encrypted",
                        {{"algorithm", "m.megolm.v1.aes-sha2"},
                         {"ciphertext", session.encrypt(payload.dump())},
                         {"device_id", bob.session.deviceId},
                         {"sender_key", bob.identityKey()},
                         {"session_id", session.id()}});
  };
  auto other = matrix::olm::OutboundGroupSession::create();
  // A braced list is evaluated from left to right, so the events reach the room in the order of
  // the ids.
  const std::vector<std::string> ids = {bobSends("one", megolm), bobSends("two", megolm), bobSends("other", other)};
  alice.sync();
  const auto pending = [&] {
    std::vector<std::string> events;
    for (const auto& entry : alice.client->pendingDecryption()) events.push_back(entry.event.eventId);
    return events;
  };
  // Compares the order too: events wait in the order in which they came.
  ASSERT_EQ(pending(), ids);

  auto devices = bob.devicesOf(alice);
  runUntilComplete(bob.client->sendToDeviceEncrypted(devices, "m.room_key", roomKey));
  alice.sync();
  EXPECT_EQ(pending(), std::vector<std::string>{ids[2]}) << "another session's event waits";
  const auto aliceRoom = alice.client->getRoomById(room.id);
  ASSERT_TRUE(aliceRoom);
  std::vector<std::string> decrypted;
  for (const auto& id : {ids[0], ids[1]}) {
    // Read back from storage, which shows that the decrypted event replaced the encrypted one
    // there and did not just leave the pending list.
    const auto stored = runUntilComplete(alice.client->roomStorage().getEventById(id, aliceRoom));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, "m.room.message");
    decrypted.push_back(stored->content.value("body", ""));
  }
  EXPECT_EQ(decrypted, std::vector<std::string>({"one", "two"}));

  // The other waits five minutes, then leaves with the next to-device answer.
  clock.advance(5min + 1s);
  // The message itself does not matter; it gives Alice a to-device answer to process once the wait
  // is over.
  exchange(bob, alice, "later");
  EXPECT_TRUE(pending().empty());
}

TEST_F(ClientToDeviceTest, NoKeyOrSecretOfAMessageReachesTheKeptLog) {
  // At the most detailed level, so that log lines normally left out are searched as well. Clearing
  // the kept events removes those of earlier tests.
  matrix::Logs::instance().level = matrix::Level::verbose;
  matrix::Logs::instance().clearKeptEvents();
  const json sent[] = {
      {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:localhost"}, {"session_id", "S1"},
       {"session_key", "ROOMKEYPLAINTEXT"}},
      {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:localhost"}, {"session_id", "S2"},
       {"session_key", "FORWARDEDPLAINTEXT"}, {"sender_key", "k"}},
      {{"request_id", "r1"}, {"secret", "SECRETPLAINTEXT"}},
  };
  // Paired with the contents above by index.
  const char* types[] = {"m.room_key", "m.forwarded_room_key", "m.secret.send"};
  for (int i = 0; i < 3; ++i) {
    auto devices = alice.devicesOf(bob);
    runUntilComplete(alice.client->sendToDeviceEncrypted(devices, types[i], sent[i]));
  }
  bob.received.clear();
  bob.sync();
  ASSERT_EQ(bob.received.size(), 3u);
  // The receiver still gets the whole content, session key included; only the log has to leave it
  // out.
  EXPECT_EQ(bob.received[0].content, sent[0]);
  for (const auto& event : matrix::Logs::instance().keptEvents()) {
    const auto text = event.title + event.exception.value_or("");
    for (const auto* secret : {"ROOMKEYPLAINTEXT", "FORWARDEDPLAINTEXT", "SECRETPLAINTEXT"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  const auto& kept = matrix::Logs::instance().keptEvents();
  // Without this, the search above would also pass if nothing had been logged. It shows that the
  // message was logged, with its sender, room and session id but no key.
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const matrix::LogEvent& event) {
    return event.title == "Decrypted to_device event is: m.room_key from @alice:localhost in !r:localhost for "
                          "session S1";
  }));
  matrix::Logs::instance().level = matrix::Level::info;
}

}  // namespace
}  // namespace tandrel::testing
