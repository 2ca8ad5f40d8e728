// Clients with their encryption in an encrypted room of the stateful
// homeserver: room keys shared over Olm, messages read both ways, devices
// that join or leave, and keys asked for and forwarded between devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/encryption/room_key_request.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Alice and bob share one encrypted room, and each test starts with both already in it and synced
// once. The users, devices and room below are built from hs and dir, which come from the base
// class and so exist before them. Carol and the laptop start empty because a test decides when
// they appear, which is what the key sharing depends on.
class ClientMegolmTest : public ::testing::Test, protected EncryptedHomeserver {
 protected:
  // The room is encrypted and joined by bob before either device syncs, so the first answer
  // already shows both members. A test can then send at once and have the room key go to bob's
  // device.
  ClientMegolmTest() {
    matrix::olm::initOlmLibrary();
    room = hs.createRoom(aliceUser, {.encrypted = true, .invite = {bobUser.id}});
    hs.join(room, bobUser);
    alice.init();
    bob.init();
    sync(alice);
    sync(bob);
  }
  // The optional devices are closed only where a test created them. Moving the fake clock two
  // hours on and pumping the queue afterwards lets timers due in that span run while the members
  // they may refer to are still alive.
  ~ClientMegolmTest() override {
    for (auto* device : {&alice, &bob}) device->close();
    if (carol) carol->close();
    if (aliceLaptop) aliceLaptop->close();
    clock.advance(2h);
    pumpEventQueue();
  }

  // One answer with what the server has now: one without news ends with
  // the long poll, on the fake clock.
  void sync(TestDevice& device) {
    // The queue is pumped before the clock moves, so an answer with news finishes without spending
    // fake time. Otherwise each step adds 100 ms, and 400 steps allow 40 seconds for the long poll
    // to end.
    auto pass = device.client->oneShotSync();
    for (int step = 0; step < 400 && !pass.isDone(); ++step) {
      pumpEventQueue();
      if (!pass.isDone()) clock.advance(100ms);
    }
    runUntilComplete(pass);
    // A fatal assertion leaves this function but not the calling test, so after a failed sync the
    // test carries on and may report further failures that follow from this one.
    ASSERT_EQ(device.client->syncStatusStream.value()->status, matrix::SyncStatus::finished);
  }
  std::shared_ptr<matrix::Room> roomOf(TestDevice& device) { return device.client->getRoomById(room.id); }
  std::string send(TestDevice& device, const std::string& text) {
    // Command parsing is off so that the text goes out literally and can be compared with what the
    // other side reads.
    matrix::TextSendOptions options;
    options.parseCommands = false;
    const auto eventId = runUntilComplete(roomOf(device)->sendTextEvent(text, options));
    EXPECT_TRUE(eventId);
    clock.advance(1s);
    return eventId.value_or("");
  }
  // The room's last event as the device reads it after a sync.
  matrix::Event lastRead(TestDevice& device) {
    // Syncs first, so a caller must not expect the state from before the call. With no room or no
    // last event it records a failure and returns an event with empty content, so that the
    // caller's comparison fails too instead of dereferencing null.
    sync(device);
    const auto read = roomOf(device);
    EXPECT_TRUE(read && read->lastEvent);
    return read && read->lastEvent ? *read->lastEvent : matrix::Event(json::object(), "none", "", "", {}, nullptr);
  }
  // A message that could not be decrypted comes back as "(m.room.encrypted)", so a failed
  // comparison shows at once that the key was lacking.
  std::string bodyOf(const matrix::Event& event) {
    return event.type == "m.room.message" ? event.content.value("body", "") : "(" + event.type + ")";
  }
  // Gives an empty string when the device has no outbound session for the room or the one it has
  // is no longer valid. Comparing two results tells whether the session was kept or replaced
  // between two sends.
  std::string outboundSessionOf(TestDevice& device) {
    const auto* session = device.encryption().keyManager().getOutboundGroupSession(room.id);
    return session && session->isValid() ? session->outboundGroupSession->id() : "";
  }
  // The Olm-encrypted to-device sends of a device, by the type inside, as
  // its recipients saw them.
  std::size_t roomKeysSentBy(const TestDevice& device) {
    // Counts sends, not recipients: one send that carries messages for three devices adds one. The
    // Olm payload is not opened, so a forwarded key counts the same as a room key.
    std::size_t count = 0;
    for (const auto& sent : toDevice.sent) {
      count += sent.from.deviceId == device.session.deviceId && sent.type == "m.room.encrypted";
    }
    return count;
  }
  // Each device of the pair marks the other verified, as a verification
  // would.
  void verifyEachOther(TestDevice& one, TestDevice& other) {
    for (auto [by, of] : {std::pair{&one, &other}, std::pair{&other, &one}}) {
      // The device lists are filled asynchronously, and at() below throws for a user or device not
      // yet known, so this waits until the other device is listed before marking it.
      runUntil([&] { return !by->devicesOf(*of).empty(); });
      auto& lists = by->client->userDeviceKeys;
      runUntilComplete(lists.at(of->session.userId).deviceKeys.at(of->session.deviceId).setVerified(true));
    }
  }
  // The device's window, with the event of `eventId` in it.
  std::shared_ptr<matrix::Timeline> windowWith(TestDevice& device, const std::string& eventId) {
    auto timeline = runUntilComplete(roomOf(device)->getTimeline());
    // The index equals the number of events when the event is absent, hence the comparison with
    // size(). The caller owns the timeline and cancels its subscriptions when done.
    EXPECT_LT(timeline->_findEvent(eventId), timeline->events().size());
    return timeline;
  }
  // Looks the index up again on each call, since events may have moved. For an event outside the
  // window at() throws rather than returning a neighbour.
  matrix::Event shownIn(const matrix::Timeline& timeline, const std::string& eventId) {
    return timeline.events().at(timeline._findEvent(eventId));
  }
  // The forwarded key of a session the device holds, as it would answer.
  json forwardOf(TestDevice& device, const std::string& sessionId) {
    // Starts from the stored content of the session and sets the fields a forward needs. The chain
    // is empty because the answering device had the key directly, and the export starts at the
    // first index it knows, so the receiver can read no further back than the sender.
    const auto session =
        runUntilComplete(device.encryption().keyManager().loadInboundGroupSession(room.id, sessionId));
    EXPECT_TRUE(session);
    auto content = session->content;
    content["forwarding_curve25519_key_chain"] = json::array();
    content["sender_key"] = session->senderKey;
    content["sender_claimed_ed25519_key"] = session->senderClaimedKeys.at("ed25519");
    content["session_key"] = session->inboundGroupSession->exportAtFirstKnownIndex();
    return content;
  }
  // Waits for the asynchronous load instead of taking the immediate result of
  // getInboundGroupSession, so a session that first has to be loaded counts as held.
  bool holds(TestDevice& device, const std::string& sessionId) {
    return runUntilComplete(device.encryption().keyManager().loadInboundGroupSession(room.id, sessionId)) != nullptr;
  }
  // Unlike roomKeysSentBy, this counts only sends with a message for this one device. The contains
  // checks come first because at() would throw for a send that names other users; a send to the
  // wildcard device is not counted.
  std::size_t sendsFromTo(const TestDevice& from, const TestDevice& to) {
    std::size_t count = 0;
    for (const auto& sent : toDevice.sent) {
      count += sent.from.deviceId == from.session.deviceId && sent.type == "m.room.encrypted" &&
               sent.messages.contains(to.session.userId) &&
               sent.messages.at(to.session.userId).contains(to.session.deviceId);
    }
    return count;
  }
  // The device lives in the fixture's slot, so the destructor closes it even when a test stops
  // early. The returned reference holds until the slot is filled again. Other devices learn of the
  // new one only through their own later syncs.
  TestDevice& newDevice(std::optional<TestDevice>& slot, const FakeUser& user, const std::string& name) {
    slot.emplace(hs, user, dir, name);
    slot->init();
    sync(*slot);
    return *slot;
  }

  // Members are constructed in the order written, so the users must stay above the devices that
  // take them.
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  FakeUser carolUser = hs.addUser("@carol:localhost", "c");
  TestDevice alice{hs, aliceUser, dir, "alice"};
  TestDevice bob{hs, bobUser, dir, "bob"};
  std::optional<TestDevice> carol;
  std::optional<TestDevice> aliceLaptop;
  FakeRoom room;
};

// Each side has its own outbound session, so bob's first reply shares a second room key, this time
// towards alice.
TEST_F(ClientMegolmTest, TwoClientsReadEachOthersMessagesBothWays) {
  const auto eventId = send(alice, "hello bob");
  const auto onServer = hs.event(eventId);
  ASSERT_TRUE(onServer.is_object());
  EXPECT_EQ(onServer.at("type"), "m.room.encrypted");
  // The whole stored event is searched, not just its ciphertext, so the text must not leak through
  // another field either.
  EXPECT_EQ(onServer.dump().find("hello bob"), std::string::npos);
  EXPECT_EQ(onServer.at("content").at("sender_key"), alice.identityKey());

  // The room key and the message it opens come in one answer.
  const auto read = lastRead(bob);
  EXPECT_EQ(bodyOf(read), "hello bob");
  EXPECT_EQ(read.eventId, eventId);
  EXPECT_EQ(read.senderId, aliceUser.id);
  // Whose key it is comes from the Olm message's sender, not from any
  // device that shows the same Curve25519 key.
  const auto session = bob.encryption().keyManager().getInboundGroupSession(room.id, outboundSessionOf(alice));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->senderKey, alice.identityKey());
  EXPECT_EQ(session->senderClaimedKeys.at("ed25519"), *alice.encryption().fingerprintKey());

  send(bob, "hi alice");
  EXPECT_EQ(bodyOf(lastRead(alice)), "hi alice");
  send(alice, "again");
  EXPECT_EQ(bodyOf(lastRead(bob)), "again");
  // Alice sent two messages and bob one, yet each shared a key once: alice's second message reuses
  // the session bob already holds.
  EXPECT_EQ(roomKeysSentBy(alice), 1u) << "one room key, then the same session";
  EXPECT_EQ(roomKeysSentBy(bob), 1u);

  // Both read the whole window, also after a restart.
  bob.restart();
  sync(bob);
  auto timeline = runUntilComplete(roomOf(bob)->getTimeline());
  std::vector<std::string> bodies;
  for (const auto& event : timeline->events()) {
    // State events are left out, but encrypted ones are kept, so a message bob can no longer open
    // after the restart shows up in the list and fails the comparison. The expected order is
    // newest first.
    if (event.type == "m.room.message" || event.type == "m.room.encrypted") bodies.push_back(bodyOf(event));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"again", "hi alice", "hello bob"}));
  timeline->cancelSubscriptions();
}

// Covers both membership changes on one session: a joiner is given the running session from its
// current index, while a leave forces a new one whose key goes to those who remain.
TEST_F(ClientMegolmTest, AJoinGetsTheCurrentKeyAndALeaveStartsANewSession) {
  const auto before = send(alice, "before carol");
  const auto first = outboundSessionOf(alice);
  hs.invite(room, aliceUser, carolUser);
  hs.join(room, carolUser);
  auto& c = newDevice(carol, carolUser, "carol");
  // Alice has to see the join before she sends, otherwise her device would not know to share the
  // key with carol.
  sync(alice);

  send(alice, "welcome carol");
  EXPECT_EQ(outboundSessionOf(alice), first) << "a join keeps the session";
  EXPECT_EQ(bodyOf(lastRead(c)), "welcome carol");
  EXPECT_EQ(bodyOf(lastRead(bob)), "welcome carol");
  // From the index she was given on: the earlier message stays closed.
  const auto earlier = runUntilComplete(roomOf(c)->getEventById(before));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->type, "m.room.encrypted");

  hs.leave(room, bobUser);
  // The leave takes effect on alice's side with this sync; the next send is what starts the new
  // session.
  sync(alice);
  send(alice, "bob has gone");
  EXPECT_NE(outboundSessionOf(alice), first) << "a leave starts another session";
  EXPECT_EQ(bodyOf(lastRead(c)), "bob has gone");
  const auto forBob = bob.encryption().keyManager().getInboundGroupSession(room.id, outboundSessionOf(alice));
  EXPECT_FALSE(forBob) << "the new key did not go to the one who left";
}

// The laptop appears after the message was sent, so it was never given the key. The test follows
// the request from the laptop to alice, the forward back, and the decryption of the event already
// on screen.
TEST_F(ClientMegolmTest, AnOwnVerifiedDeviceGetsTheKeyItAsksForAndOpensTheMessageInPlace) {
  const auto eventId = send(alice, "before the laptop");
  const auto sessionId = outboundSessionOf(alice);
  auto& laptop = newDevice(aliceLaptop, aliceUser, "laptop");
  sync(alice);
  verifyEachOther(alice, laptop);

  auto timeline = windowWith(laptop, eventId);
  const auto closed = shownIn(*timeline, eventId);
  ASSERT_EQ(closed.type, "m.room.encrypted");
  EXPECT_EQ(closed.content.at("can_request_session"), true);
  std::vector<std::string> changes;
  // Recording both callbacks shows how the event is replaced: one change at its index and no
  // insert, so the list keeps its length and order.
  timeline->callbacks.onChange = [&](std::size_t i) { changes.push_back("change " + std::to_string(i)); };
  timeline->callbacks.onInsert = [&](std::size_t i) { changes.push_back("insert " + std::to_string(i)); };

  runUntilComplete(roomOf(laptop)->requestSessionKey(sessionId, alice.identityKey()));
  const auto asked = std::find_if(toDevice.sent.begin(), toDevice.sent.end(), [&](const FakeToDevice::Send& sent) {
    return sent.type == "m.room_key_request";
  });
  ASSERT_NE(asked, toDevice.sent.end());
  const auto& request = asked->messages.at(aliceUser.id).at("*");
  EXPECT_EQ(request.at("action"), "request");
  EXPECT_EQ(request.at("requesting_device_id"), laptop.session.deviceId);
  EXPECT_EQ(request.at("body"), json({{"algorithm", "m.megolm.v1.aes-sha2"},
                                      {"room_id", room.id},
                                      {"session_id", sessionId},
                                      {"sender_key", alice.identityKey()}}));
  EXPECT_TRUE(asked->messages.contains(bobUser.id)) << "every member's devices are asked";

  // The request from an own verified device is answered at once, without
  // the application.
  std::vector<std::shared_ptr<matrix::RoomKeyRequest>> toTheApp;
  // The subscription must stay alive through the sync below; an empty list afterwards shows that
  // the application was not asked.
  auto appSees = alice.client->roomKeyRequestStream.stream().listen(
      [&](const std::shared_ptr<matrix::RoomKeyRequest>& each) { toTheApp.push_back(each); });
  sync(alice);
  // The message went out before the laptop existed, so the count starts at zero and the first send
  // to it is the answer.
  runUntil([&] { return sendsFromTo(alice, laptop) > 0; });
  EXPECT_TRUE(toTheApp.empty());

  sync(laptop);
  runUntil([&] { return shownIn(*timeline, eventId).type == "m.room.message"; });
  // Drains what is still queued, so that a surplus change or insert would be recorded before the
  // list is compared.
  pumpEventQueue();
  EXPECT_EQ(bodyOf(shownIn(*timeline, eventId)), "before the laptop");
  EXPECT_EQ(changes, std::vector<std::string>{"change " + std::to_string(timeline->_findEvent(eventId))});
  const auto session = laptop.encryption().keyManager().getInboundGroupSession(room.id, sessionId);
  ASSERT_TRUE(session);
  // The chain names the device that forwarded the key. Here that is alice, who also created the
  // session; the claimed Ed25519 key below still identifies the creator.
  EXPECT_EQ(session->forwardingCurve25519KeyChain(), std::vector<std::string>{alice.identityKey()});
  EXPECT_EQ(session->senderClaimedKeys.at("ed25519"), *alice.encryption().fingerprintKey());
  timeline->cancelSubscriptions();
}

// One session key is offered to the laptop three times: unasked by alice, asked for but sent by
// bob, and asked for and sent by alice. Only the last may be stored, and the rejected ones must
// not use up the request.
TEST_F(ClientMegolmTest, AForwardNotAskedForOrFromAnotherUsersDeviceIsIgnored) {
  send(alice, "before the laptop");
  const auto sessionId = outboundSessionOf(alice);
  // Bob needs the key himself before he can forward it later.
  sync(bob);
  auto& laptop = newDevice(aliceLaptop, aliceUser, "laptop");
  sync(alice);
  sync(bob);
  verifyEachOther(alice, laptop);
  runUntil([&] { return !bob.devicesOf(laptop).empty() && !laptop.devicesOf(bob).empty(); });

  // Before any request, even from an own verified device.
  auto own = alice.devicesOf(laptop);
  // This send is counted by sendsFromTo, which is why the genuine answer further down is awaited
  // as the second one.
  runUntilComplete(alice.client->sendToDeviceEncrypted(own, "m.forwarded_room_key", forwardOf(alice, sessionId)));
  sync(laptop);
  pumpEventQueue();
  EXPECT_FALSE(holds(laptop, sessionId));

  // Asked for, but answered by bob: another user's device.
  std::vector<std::shared_ptr<matrix::RoomKeyRequest>> bobsApp;
  auto appSees = bob.client->roomKeyRequestStream.stream().listen(
      [&](const std::shared_ptr<matrix::RoomKeyRequest>& each) { bobsApp.push_back(each); });
  runUntilComplete(roomOf(laptop)->requestSessionKey(sessionId, alice.identityKey()));
  sync(bob);
  runUntil([&] { return !bobsApp.empty(); });
  EXPECT_EQ(bobsApp.front()->requestingDevice().curve25519Key(), laptop.identityKey())
      << "a foreign device without a given index is left to the application";
  // Capturing starts before the forward so that the warning cannot be missed. A refusal changes no
  // stored state, so the warning is the sign that the laptop has handled the forward and that the
  // check after it means something.
  LogCapture log;
  runUntilComplete(bobsApp.front()->forwardKey());
  sync(laptop);
  runUntil([&] {
    for (const auto& title : log.titles(matrix::Level::warning)) {
      if (title.find("not one of our own verified devices") != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_FALSE(holds(laptop, sessionId));

  // The own device's answer still counts: the request stays open.
  sync(alice);
  runUntil([&] { return sendsFromTo(alice, laptop) > 1; });
  sync(laptop);
  runUntil([&] { return holds(laptop, sessionId); });
  // The other asked devices hear that it is answered.
  const auto cancelled = std::count_if(toDevice.sent.begin(), toDevice.sent.end(), [&](const FakeToDevice::Send& sent) {
    return sent.from.deviceId == laptop.session.deviceId && sent.type == "m.room_key_request" &&
           sent.messages.contains(bobUser.id) &&
           sent.messages.at(bobUser.id).begin().value().at("action") == "request_cancellation";
  });
  EXPECT_EQ(cancelled, 1);
}

// A foreign device may be given again what it was given before, but no earlier index. Bob leaves
// before alice has sent anything, so her session is created without him.
TEST_F(ClientMegolmTest, AnotherUsersDeviceIsAnsweredFromTheIndexItWasGiven) {
  // Bob's device is new to the session at its seventh message.
  hs.leave(room, bobUser);
  sync(alice);
  // These seven messages use indexes 0 to 6, so the one sent after bob's return has index 7, the
  // first he is given.
  for (int i = 0; i < 7; ++i) send(alice, "alone " + std::to_string(i));
  const auto sessionId = outboundSessionOf(alice);
  hs.invite(room, aliceUser, bobUser);
  hs.join(room, bobUser);
  sync(alice);
  sync(bob);
  send(alice, "welcome back");
  EXPECT_EQ(outboundSessionOf(alice), sessionId);
  EXPECT_EQ(bodyOf(lastRead(bob)), "welcome back");

  // Asked for again, it comes from index 7 on.
  bob.received.clear();
  runUntilComplete(roomOf(bob)->requestSessionKey(sessionId, alice.identityKey()));
  sync(alice);
  // The room key that came with "welcome back" was the first send to bob; the forward is the
  // second.
  runUntil([&] { return sendsFromTo(alice, bob) > 1; });
  sync(bob);
  const auto forwarded = std::find_if(bob.received.begin(), bob.received.end(), [](const matrix::ToDeviceEvent& event) {
    return event.type == "m.forwarded_room_key";
  });
  ASSERT_NE(forwarded, bob.received.end());
  // The index is read from the exported key itself, since that decides what bob can decrypt,
  // whatever the other fields say.
  const auto exported =
      matrix::olm::InboundGroupSession::import(forwarded->content.at("session_key").get<std::string>());
  EXPECT_EQ(exported.firstKnownIndex(), 7u);
  EXPECT_EQ(forwarded->content.at("session_id"), sessionId);
}

// Room key and message are processed inside one database transaction. When it fails, both must be
// gone from memory and storage, and handling the same answer again must work.
TEST_F(ClientMegolmTest, ARefusedAnswerWithARoomKeyAndItsMessageLeavesNeitherAndItsRetryDecryptsBoth) {
  const auto eventId = send(alice, "in one answer");
  const auto sessionId = outboundSessionOf(alice);
  // Exactly one send to bob ensures that the search below finds the share, so its iterator is used
  // without a check.
  ASSERT_EQ(sendsFromTo(alice, bob), 1u);
  const auto share = std::find_if(toDevice.sent.begin(), toDevice.sent.end(), [&](const FakeToDevice::Send& sent) {
    return sent.from.deviceId == alice.session.deviceId && sent.type == "m.room.encrypted";
  });
  // Built by hand instead of fetched, so the identical answer can be processed twice: the Olm
  // message for bob's device and the encrypted event it opens.
  const json answer = {
      {"next_batch", "b1"},
      {"to_device",
       {{"events",
         {{{"sender", aliceUser.id},
           {"type", "m.room.encrypted"},
           {"content", share->messages.at(bobUser.id).at(bob.session.deviceId)}}}}}},
      {"rooms", {{"join", {{room.id, {{"timeline", {{"events", {hs.event(eventId)}}}}}}}}}}};
  const auto update = matrix::record::read<matrix::SyncUpdate>(answer);

  auto refused = bob.client->database()->transaction([&]() -> async::Future<void> {
    co_await bob.client->processSyncAnswer(update);
    // Thrown after the answer was fully processed, so the key and the event have been handled by
    // the time the transaction is abandoned.
    throw std::runtime_error("disk full");
  });
  failureOf<std::runtime_error>(std::move(refused));
  EXPECT_FALSE(holds(bob, sessionId));
  // The room may well have an earlier last event; what matters is that it is not the one from the
  // refused answer.
  const auto last = roomOf(bob)->lastEvent;
  EXPECT_FALSE(last && last->eventId == eventId);
  EXPECT_FALSE(runUntilComplete(bob.client->roomStorage().getEventById(eventId, roomOf(bob))));

  // An Olm message key is dropped once used, so the second decryption works only if the failed
  // attempt also undid its change to the Olm session.
  runUntilComplete(bob.client->database()->transaction(
      [&]() -> async::Future<void> { co_await bob.client->processSyncAnswer(update); }));
  EXPECT_TRUE(holds(bob, sessionId));
  ASSERT_TRUE(roomOf(bob)->lastEvent);
  EXPECT_EQ(bodyOf(*roomOf(bob)->lastEvent), "in one answer");
  const auto stored = runUntilComplete(bob.client->roomStorage().getEventById(eventId, roomOf(bob)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(bodyOf(*stored), "in one answer") << "stored decrypted";
}

// Encryption depends on the partner: bob has a device and gets an encrypted chat, carol has none
// and does not. Turning the option off overrides this even for bob.
TEST_F(ClientMegolmTest, ADirectChatIsEncryptedByDefaultWhenThePartnerHasADevice) {
  matrix::Client::StartDirectChatOptions options;
  options.waitForSync = false;
  const auto withBob = runUntilComplete(alice.client->startDirectChat(bobUser.id, options));
  // Carol has never signed in: nobody could read it.
  const auto withCarol = runUntilComplete(alice.client->startDirectChat(carolUser.id, options));
  options.enableEncryption = false;
  // Alice already has a direct chat with bob by now, so the search for an existing one is skipped
  // to get a new room with the other setting.
  options.skipExistingChat = true;
  const auto asked = runUntilComplete(alice.client->startDirectChat(bobUser.id, options));
  // The chats were started without waiting for a sync, so this one brings the three rooms to the
  // client before they are looked up.
  sync(alice);
  EXPECT_TRUE(alice.client->getRoomById(withBob)->encrypted());
  EXPECT_FALSE(alice.client->getRoomById(withCarol)->encrypted());
  EXPECT_FALSE(alice.client->getRoomById(asked)->encrypted());
}

}  // namespace
}  // namespace tandrel::testing
