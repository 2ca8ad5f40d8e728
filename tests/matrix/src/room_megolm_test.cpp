// An encrypted room of the stateful homeserver as alice's client reads and
// writes it: messages whose room key comes later, sends that encrypt once,
// and sends refused before anything is uploaded. Bob's device is a Megolm
// session of the test's own.

#include <gtest/gtest.h>

#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/timeline.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Goes into bob's events as sender_key and into the imported key as the sender key, so both sides
// name the same value.
constexpr const char* kBobKey = "bobCurve25519Key";

// Room keys go nowhere: alice's own device is the only one that reads.
class OwnDeviceOnly : public matrix::encryption::RoomKeyDelivery {
 public:
  // With no devices to address, encryption can go ahead without uploads for other users' devices.
  async::Future<std::vector<matrix::DeviceKeys>> roomDevices(std::string) override {
    co_return std::vector<matrix::DeviceKeys>{};
  }
  // Counts calls rather than recipients, so a share is seen even though the device list may be
  // empty.
  async::Future<void> sendToDevicesEncrypted(std::vector<matrix::DeviceKeys>, std::string, json) override {
    ++shares;
    co_return;
  }
  int shares = 0;
};

class RoomMegolmTest : public StatefulRoomClientTest {
 protected:
  void SetUp() override {
    matrix::olm::initOlmLibrary();
    // Set before start(), because fakeRoom is in use right after it.
    roomOptions.encrypted = true;
    start();
    bob = hs.addUser("@bob:localhost", "builder");
    hs.invite(fakeRoom, alice, bob);
    hs.join(fakeRoom, bob);
    newBobSession();
    // Closes the setup so that a test begins with bob's membership already known to the client.
    sync();
  }

  void newBobSession() {
    bobSession.emplace(matrix::olm::OutboundGroupSession::create());
    // A Megolm session exports its key at its current index, and the ratchet can't run backwards.
    // Read after the first encrypt(), the key would no longer open that first message.
    bobSessionKey = bobSession->sessionKey();
  }

  void sync() { runUntilComplete(client->oneShotSync()); }

  // Bob's message as the server hands it out.
  std::string bobSends(const std::string& body) {
    // The room id is part of the encrypted payload, not just of the request, so that a reader can
    // tie the plaintext to the room it was sent in.
    const auto payload =
        json{{"content", {{"msgtype", "m.text"}, {"body", body}}}, {"type", "m.room.message"}, {"room_id", fakeRoom.id}};
    // The session_id has to match the one passed in bobsKeyArrives(), as that is how the waiting
    // message and the later key find each other. Returns the event id given by the server.
    return hs.sendEvent(fakeRoom, bob, "m.room.encrypted",
                        {{"algorithm", "m.megolm.v1.aes-sha2"},
                         {"ciphertext", bobSession->encrypt(payload.dump())},
                         {"device_id", "BOBDEVICE"},
                         {"sender_key", kBobKey},
                         {"session_id", bobSession->id()}});
  }
  // Bob's room key reaching alice, as from her backup or a forward.
  void bobsKeyArrives() {
    // Uses the key saved by newBobSession(), from before any message, so messages bob has already
    // sent with this session can be read with it.
    const json key = {{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"room_id", fakeRoom.id},
                      {"session_id", bobSession->id()},
                      {"session_key", bobSessionKey}};
    runUntilComplete(client->encryption()->keyManager().setInboundGroupSession(fakeRoom.id, bobSession->id(),
                                                                              kBobKey, key, {}));
  }
  // The same account in a new process.
  void restart() {
    // The room and the client go before account.sqlite is opened again. The new client therefore
    // starts from what was stored, with nothing carried over in memory.
    room.reset();
    runUntilComplete(client->dispose());
    client.reset();
    sqlite = matrix::SqliteDatabase::open(dir.file("account.sqlite"));
    auto store = runUntilComplete(matrix::MatrixSdkDatabase::init("account", sqlite));
    options.httpClient = std::make_shared<matrix::SoupHttpClient>();
    options.defaultNetworkRequestTimeout = 10min;
    client = std::make_shared<matrix::Client>("test", store, options);
    // There is no login here: init() gets no credentials, so the account has to come out of the
    // store.
    client->homeserver = hs.homeserver();
    // Turned off before init(), so that syncs happen where a test asks for them.
    client->backgroundSync = false;
    runUntilComplete(client->init());
    // roomsLoaded is tested for null first because it may not be set yet; looking up the room
    // before loading is done could find nothing.
    runUntil([&] { return client->roomsLoaded && client->roomsLoaded->isDone(); });
    room = client->getRoomById(fakeRoom.id);
    ASSERT_TRUE(room);
  }

  FakeKeyEndpoints keys{hs};
  FakeUser bob;
  // Optional because members are built before SetUp() runs, while a session is to be created after
  // initOlmLibrary().
  std::optional<matrix::olm::OutboundGroupSession> bobSession;
  std::string bobSessionKey;  // from its first index
  // A member and not a local, since the key manager is handed its address and may use it for as
  // long as a test body runs.
  OwnDeviceOnly delivery;
};

TEST_F(RoomMegolmTest, AMessageWhoseKeyComesLaterIsDecryptedInPlaceAlsoAfterARestart) {
  // The first round keeps the client running between message and key; the second replaces it in
  // between, so the waiting message has to be found again from the store.
  for (const bool restarting : {false, true}) {
    SCOPED_TRACE(restarting ? "after a restart" : "while running");
    // The first round delivered the old session's key. Without a new session the second message
    // would be decrypted on arrival and there would be nothing to wait for.
    if (restarting) newBobSession();
    const auto eventId = bobSends(restarting ? "later" : "hello");
    sync();
    if (restarting) restart();
    // Another room that is newer keeps its place above this one.
    hs.createRoom(alice, {.name = "Newer " + std::to_string(restarting)});
    sync();
    const auto order = [&] {
      std::vector<std::string> ids;
      for (const auto& each : client->rooms) ids.push_back(each->id);
      return ids;
    };
    // Taken after the newer room has synced, so a later difference can come only from the
    // decryption.
    const auto orderBefore = order();

    std::vector<std::string> changes;
    matrix::Timeline::Callbacks callbacks;
    callbacks.onChange = [&](std::size_t i) { changes.push_back("change " + std::to_string(i)); };
    callbacks.onInsert = [&](std::size_t i) { changes.push_back("insert " + std::to_string(i)); };
    callbacks.onRemove = [&](std::size_t i) { changes.push_back("remove " + std::to_string(i)); };
    auto timeline = runUntilComplete(room->getTimeline({.callbacks = callbacks}));
    // The bound check below guards the indexing: an event that isn't found must not be used as a
    // slot.
    const auto slot = timeline->_findEvent(eventId);
    ASSERT_LT(slot, timeline->events().size());
    // This reference is read only before the key arrives. The later checks index the list again,
    // because decryption may replace the element.
    const auto& shown = timeline->events()[slot];
    EXPECT_EQ(shown.type, "m.room.encrypted");
    EXPECT_EQ(shown.content.at("can_request_session"), true);
    ASSERT_TRUE(room->lastEvent);
    EXPECT_EQ(room->lastEvent->type, "m.room.encrypted");

    int notifications = 0;
    // Decrypting an old message must not announce it as new, so the count has to stay at zero.
    auto counting = client->notificationEventStream.stream().listen([&](const matrix::Event&) { ++notifications; });
    bobsKeyArrives();
    runUntil([&] { return timeline->events()[slot].type == "m.room.message"; });
    // Lets queued callbacks run after the text appears; a second change or a late notification
    // would otherwise slip past the checks.
    pumpEventQueue();

    EXPECT_EQ(timeline->events()[slot].content.at("body"), restarting ? "later" : "hello");
    EXPECT_TRUE(timeline->events()[slot].originalSource.has_value());
    // Exactly one change at the same index: the event is neither removed and inserted again nor
    // reported twice.
    EXPECT_EQ(changes, std::vector<std::string>{"change " + std::to_string(slot)});
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(room->lastEvent->type, "m.room.message");
    EXPECT_EQ(room->lastEvent->eventId, eventId);
    EXPECT_EQ(order(), orderBefore);
    EXPECT_EQ(storedEvent(eventId)->type, "m.room.message") << "the store keeps it decrypted";
    // The callbacks refer to this round's changes vector, and the next round replaces the client,
    // so the timeline must stop listening first.
    timeline->cancelSubscriptions();
  }
}

TEST_F(RoomMegolmTest, ASendRetriedAfterALostAnswerGoesOutWithTheSameCiphertext) {
  // Encryption needs somewhere to send room keys; canEncrypt() is false with a null delivery, as
  // the last test shows.
  client->encryption()->keyManager().setRoomKeyDelivery(&delivery);
  ASSERT_TRUE(client->canEncrypt());
  // The first answer is lost on its way back.
  matrix::Room::SendEventOptions send;
  // A fixed transaction id makes the request path known in advance, so the failure can be set for
  // exactly that PUT.
  send.txid = "t1";
  hs.failNext("PUT", sendPath("t1", "m.room.encrypted"), Answer::text(502, "Bad gateway"));
  auto sending = room->sendEvent({{"msgtype", "m.text"}, {"body", "secret"}}, send);
  // The failure has to be logged before the clock moves, so that the advance of one second falls
  // into the wait before the retry.
  untilLogged("Problem while sending message", 1);
  clock.advance(1s);
  const auto eventId = runUntilComplete(sending);
  ASSERT_TRUE(eventId);

  const auto sends = sendRequests();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].path, sends[1].path) << "one transaction id";
  const auto first = json::parse(sends[0].body);
  // Megolm moves its ratchet with every encryption, so encrypting twice would give two
  // ciphertexts. Equal bodies show that the retry reused the first one.
  EXPECT_EQ(first, json::parse(sends[1].body));
  EXPECT_EQ(first.at("algorithm"), "m.megolm.v1.aes-sha2");
  EXPECT_EQ(first.dump().find("secret"), std::string::npos);
  EXPECT_EQ(delivery.shares, 1);
  // Two PUTs, but one message counted by the session and one key share above.
  EXPECT_EQ(client->encryption()->keyManager().getOutboundGroupSession(fakeRoom.id)->sentMessages(), 1u);

  // The own device reads it back.
  sync();
  EXPECT_EQ(room->lastEvent->content.at("body"), "secret");
}

TEST_F(RoomMegolmTest, WithoutAWayToShareRoomKeysNothingIsSentOrUploaded) {
  client->encryption()->keyManager().setRoomKeyDelivery(nullptr);
  ASSERT_FALSE(client->canEncrypt());
  EXPECT_FALSE(room->canSendDefaultMessages());
  // Refused before its upload.
  const auto file = std::make_shared<matrix::MatrixFile>(matrix::Bytes{'a', 'b'}, "notes.txt", "text/plain");
  auto fileSend = room->sendFileEvent(file);
  // Moves the test clock by 100ms per poll, so that waits inside the send run out without real
  // time passing.
  runUntil([&] {
    clock.advance(100ms);
    return fileSend.isDone();
  });
  fileSend.ignoreErrors();
  // An error and an empty result both count as refusal. The error is tested first, so get() is
  // reached only when there is none to rethrow.
  EXPECT_TRUE(fileSend.hasError() || !fileSend.get());

  matrix::TextSendOptions text;
  text.parseCommands = false;
  auto sending = room->sendTextEvent("secret", text);
  untilLogged("Problem while sending message", 1);
  EXPECT_FALSE(sending.isDone()) << "tried again until its deadline, never in the clear";
  // The send is still pending when the test ends, and its later failure has no one to receive it.
  sending.ignoreErrors();
  // Looks through every recorded request, so an upload made by either send would show.
  for (const auto& request : hs.scripted().requests()) {
    EXPECT_EQ(request.path.find("/media/v3/upload"), std::string::npos) << request.path;
  }
  EXPECT_TRUE(sendRequests().empty());
}

}  // namespace
}  // namespace tandrel::testing
