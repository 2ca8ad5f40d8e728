// Two clients verify each other's devices on the stateful homeserver, by
// short authentication strings to-device and in a room: the steps they send,
// the cancels and time limits, steps from others than the other side, and
// what a refused or repeated answer does to a verification.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/encryption/key_verification_qr.hpp"
#include "matrix/encryption/key_verification_sas.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/cross_signing_identity.hpp"
#include "tests/support/test_device.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::encryption::KeyVerification;
using matrix::encryption::KeyVerificationSas;
using matrix::encryption::KeyVerificationState;
using nlohmann::json;
using State = KeyVerificationState;

// An answer holding one to-device message in the clear.
matrix::SyncUpdate toDeviceAnswer(const std::string& sender, const std::string& type, const json& content,
                                  const std::string& batch) {
  // The extra brace level around the event makes "events" an array holding one object, the shape a
  // sync answer has. The record reader turns it into a SyncUpdate, so a test can hand the same
  // answer to a client twice without the homeserver.
  return matrix::record::read<matrix::SyncUpdate>(
      json{{"next_batch", batch}, {"to_device", {{"events", {{{"sender", sender}, {"type", type}, {"content", content}}}}}}});
}

// A device whose app takes every verification it is offered.
struct Verifier : TestDevice {
  // The listener is in place before a test calls init(), so an offer raised during the first sync
  // is caught as well.
  Verifier(StatefulHomeserver& hs, const FakeUser& user, const TempDir& dir, const std::string& name)
      : TestDevice(hs, user, dir, name, verifyingOptions()) {
    offers_ = client->keyVerificationRequestStream.stream().listen(
        [this](const std::shared_ptr<KeyVerification>& verification) { offered.push_back(verification); });
  }
  // The listener captures this and pushes into `offered`, so it is dropped before the members and
  // the TestDevice base go away.
  ~Verifier() { offers_ = {}; }
  // In order of arrival, so back() is the newest. The shared pointers keep a verification readable
  // after the manager has dropped it, which the tests use to check final states and cancel codes.
  std::vector<std::shared_ptr<KeyVerification>> offered;

 private:
  async::StreamSubscription offers_;
};

// Alice and Bob with one device each, in a shared encrypted room. Nothing here turns on background
// sync, so a step reaches the other side when the test syncs that device. This lets a test stop
// between two steps and look at both states.
class ClientKeyVerificationTest : public ::testing::Test {
 protected:
  // Bob joins before either client starts, and Alice syncs once more after Bob's init() so that
  // she can learn of his device. The wait at the end matters: tests take devicesOf(...).at(0),
  // which would throw while the other side's keys are still unknown.
  ClientKeyVerificationTest() {
    matrix::olm::initOlmLibrary();
    hs.join(encryptedRoom, bobUser);
    alice.init();
    bob.init();
    alice.sync();
    runUntil([&] { return !alice.devicesOf(bob).empty() && !bob.devicesOf(alice).empty(); });
  }
  // Runs while the members still live. After the clients close, the clock jumps two hours and the
  // queue is pumped, so that timers still pending can fire and finish before the server and the
  // directory are torn down.
  ~ClientKeyVerificationTest() override {
    if (bob2) bob2->close();
    alice.close();
    bob.close();
    clock.advance(2h);
    pumpEventQueue();
  }

  // A sync while room sends run: their echoes go through the processing
  // too, so the last status may be theirs.
  void sync(TestDevice& device) { runUntilComplete(device.client->oneShotSync()); }
  // A sync that may find nothing new: its long-poll ends with the clock.
  void quietSync(TestDevice& device) {
    // The pass is started but not awaited at first: pumping lets it reach its long-poll, and then
    // the clock moves. Waiting on it straight away would stall, since nothing else advances the
    // fake clock. Callers that count time must add these 31 seconds.
    auto pass = device.client->oneShotSync();
    pumpEventQueue();
    clock.advance(31s);
    runUntilComplete(pass);
  }
  // Matches on the device id, so two devices of one user are counted apart. Steps put in by
  // sendStep do not count: the test of two starts expects two sends from Bob, ready and accept,
  // although a start was sent in his name in between.
  std::size_t sentBy(const TestDevice& device) const {
    return static_cast<std::size_t>(std::count_if(toDevice.sent.begin(), toDevice.sent.end(), [&](const auto& send) {
      return send.from.deviceId == device.session.deviceId;
    }));
  }
  // The count is cumulative from the start of the test. Waiting for "at least" and then expecting
  // "exactly" makes a surplus send fail at once with both numbers, where waiting for equality
  // would hang.
  void waitForSends(const TestDevice& device, std::size_t count) {
    runUntil([&] { return sentBy(device) >= count; });
    EXPECT_EQ(sentBy(device), count);
  }
  // What `to` receives in clear form of `type` from the messages `from` sent.
  std::vector<json> receivedOfType(TestDevice& to, const std::string& type) {
    // Goes by the type alone, whoever the sender was, and over everything gathered so far. Tests
    // that expect an exact number clear `received` before the sync.
    std::vector<json> found;
    for (const auto& event : to.received) {
      if (event.type == type) found.push_back(event.content);
    }
    return found;
  }
  // A step `from` sends in the clear to `to`.
  void sendStep(const FakeSession& from, const TestDevice& to, const std::string& type, const json& content) {
    // The nesting is user id, device id, content. The step goes straight to the fake endpoint, so
    // the client of `from` knows nothing of it and its own verification stays as it was.
    toDevice.send(from, type, {{to.session.userId, {{to.session.deviceId, content}}}});
  }
  // `timestamp` is in milliseconds and decides whether the receiver still takes the request.
  // `methods` can be replaced to offer none that the receiver supports.
  json requestContent(const std::string& fromDevice, const std::string& transactionId, std::int64_t timestamp,
                      json methods = {"m.sas.v1"}) {
    return {{"from_device", fromDevice}, {"methods", methods}, {"timestamp", timestamp}, {"transaction_id", transactionId}};
  }
  // Offers one choice for each algorithm, so the receiver has nothing to negotiate, and both forms
  // of the short string.
  json startContent(const std::string& fromDevice, const std::string& transactionId) {
    return {{"from_device", fromDevice},
            {"method", "m.sas.v1"},
            {"key_agreement_protocols", {"curve25519-hkdf-sha256"}},
            {"hashes", {"sha256"}},
            {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
            {"short_authentication_string", {"decimal", "emoji"}},
            {"transaction_id", transactionId}};
  }
  // The tick count is used as milliseconds: the tests subtract an age in milliseconds from it, so
  // the fake clock has to tick in that unit.
  std::int64_t nowMs() const { return clock.now().time_since_epoch().count(); }
  // Throws if the holder does not know the user or the device. The result refers into the holder's
  // live lists, so the tests look it up again after a sync or a restart and do not keep it.
  const matrix::DeviceKeys& deviceIn(TestDevice& holder, const TestDevice& of) {
    return holder.client->userDeviceKeys.at(of.session.userId).deviceKeys.at(of.session.deviceId);
  }
  // To be called before the exchange starts, as the tests do, so that Alice already knows both of
  // Bob's devices when the steps come in. A second login of the same user, with its own name in
  // the shared directory.
  void addSecondBobDevice() {
    bob2.emplace(hs, bobUser, dir, "bob2");
    bob2->init();
    alice.sync();
    runUntil([&] { return !alice.devicesOf(*bob2).empty(); });
  }

  // Alice asks Bob to verify his device and both reach the comparison.
  struct Pair {
    // The side that sent the request, and so the one that sends the start.
    std::shared_ptr<KeyVerification> alice;
    // The side Bob's app was offered, created by his client when the request came in.
    std::shared_ptr<KeyVerification> bob;
  };
  // Walks through request, ready, start, accept and both keys, three sends from each side. Each
  // sync delivers the step before it and lets that client answer. The counts are absolute and Bob
  // must have been offered nothing yet, so call it once, before other to-device sends by either
  // client.
  Pair untilTheComparison() {
    auto devices = alice.devicesOf(bob);
    auto requested = runUntilComplete(devices.at(0).startVerification());
    waitForSends(alice, 1);
    bob.sync();
    runUntil([&] { return bob.offered.size() == 1; });
    auto offered = bob.offered.back();
    EXPECT_EQ(offered->state(), State::askAccept);
    runUntilComplete(offered->acceptVerification());
    EXPECT_EQ(offered->state(), State::askChoice);
    EXPECT_EQ(sentBy(bob), 1u);  // ready
    alice.sync();
    waitForSends(alice, 2);  // start
    bob.sync();
    waitForSends(bob, 2);  // accept
    alice.sync();
    waitForSends(alice, 3);  // key
    bob.sync();
    waitForSends(bob, 3);  // key
    // Bob gets to the comparison first: Alice's key completes what he needs at the moment he sends
    // his own. Alice needs one more sync to receive his key.
    runUntil([&] { return offered->state() == State::askSas; });
    alice.sync();
    runUntil([&] { return requested->state() == State::askSas; });
    return {requested, offered};
  }

  // Declared first, so the fake clock is in force before the server and the clients are built and
  // is still there when they are destroyed.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  // The endpoints below hold on to this server, and the users are registered on it, so it has to
  // come before them.
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  TempDir dir;
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  // The devices need the server, the user and the directory, and must stay below all three.
  Verifier alice{hs, aliceUser, dir, "alice"};
  Verifier bob{hs, bobUser, dir, "bob"};
  std::optional<Verifier> bob2;
  // Both share it from the start, so each tracks the other's devices.
  FakeRoom encryptedRoom = hs.createRoom(aliceUser, {.encrypted = true, .invite = {bobUser.id}});
};

// The full path to-device. Alice confirms first, so her MAC reaches Bob while he is still
// comparing. Neither side may mark the other's device until it has both its own user's
// confirmation and the other side's MAC.
TEST_F(ClientKeyVerificationTest, SasToDeviceShowsTheSameStringsAndMarksBothDevicesVerified) {
  auto [fromAlice, atBob] = untilTheComparison();
  EXPECT_TRUE(fromAlice->weStarted());
  EXPECT_FALSE(atBob->weStarted());
  EXPECT_EQ(fromAlice->transactionId(), atBob->transactionId());
  EXPECT_EQ(fromAlice->sasTypes(), (std::vector<std::string>{"emoji", "decimal"}));
  const auto numbers = fromAlice->sasNumbers();
  ASSERT_EQ(numbers.size(), 3u);
  for (const auto number : numbers) {
    // Each number is 13 bits of the shared bytes plus 1000: 0 gives 1000 and 8191 gives 9191, so
    // there are always four digits.
    EXPECT_GE(number, 1000);
    EXPECT_LE(number, 9191);
  }
  EXPECT_EQ(atBob->sasNumbers(), numbers);
  const auto emojis = fromAlice->sasEmojis();
  // Seven emojis take 6 bits each, 42 bits in all. They are compared by their number in the table,
  // and emoji() must have a symbol for each.
  ASSERT_EQ(emojis.size(), 7u);
  const auto bobEmojis = atBob->sasEmojis();
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(bobEmojis[i].number, emojis[i].number);
    EXPECT_FALSE(emojis[i].emoji().empty());
  }
  // Equal strings alone prove nothing to the client: the device stays unmarked until the user has
  // confirmed and a MAC was checked.
  EXPECT_FALSE(deviceIn(alice, bob).directlyVerified.value_or(false));

  runUntilComplete(fromAlice->acceptSas());
  EXPECT_EQ(fromAlice->state(), State::waitingSas);
  waitForSends(alice, 4);  // mac
  bob.sync();
  // Waits on the step type because the state does not change when the MAC arrives: it stays at
  // askSas until Bob answers.
  runUntil([&] { return atBob->lastStepType() == "m.key.verification.mac"; });
  EXPECT_EQ(atBob->state(), State::askSas) << "a MAC before the user confirms waits";
  // Alice's MAC is already here, so this one call sends Bob's MAC, checks hers and finishes. That
  // is why his sends go from three to five without another sync.
  runUntilComplete(atBob->acceptSas());
  EXPECT_EQ(atBob->state(), State::done);
  waitForSends(bob, 5);  // mac, done
  EXPECT_TRUE(deviceIn(bob, alice).directlyVerified.value_or(false));
  // Brings Bob's MAC to Alice, who confirmed earlier, so she needs no further answer from her user
  // to finish and send her own done.
  alice.sync();
  runUntil([&] { return fromAlice->state() == State::done; });
  waitForSends(alice, 5);  // done
  EXPECT_TRUE(deviceIn(alice, bob).directlyVerified.value_or(false));
  // One key, the device's own: no cross-signing is set up in this fixture. With it, the tests
  // further down expect two, the master key being the other.
  ASSERT_EQ(fromAlice->keysToSign().size(), 1u);
  EXPECT_EQ(fromAlice->keysToSign()[0].keyId, bob.session.deviceId);

  // Every step went Olm-encrypted.
  for (const auto& send : toDevice.sent) EXPECT_EQ(send.type, "m.room.encrypted");
  // Marked in the store too.
  alice.restart();
  EXPECT_TRUE(deviceIn(alice, bob).directlyVerified.value_or(false));
  // Finished verifications leave at the next clean-up.
  bob.sync();
  runUntil([&] { return bob.encryption().keyVerificationManager().verifications().empty(); });
}

// The same exchange through a room. The room is not encrypted, so the steps can be read from the
// timeline by type and content.
TEST_F(ClientKeyVerificationTest, SasInARoomRelatesEveryStepToTheRequestEvent) {
  const auto room = hs.createRoom(aliceUser, {.isDirect = true, .invite = {bobUser.id}});
  hs.join(room, bobUser);
  sync(alice);
  sync(bob);
  const auto stepsOf = [&](const FakeUser& user) {
    std::vector<json> steps;
    for (const auto& event : hs.timeline(room)) {
      const std::string type = event.at("type");
      const auto msgtype = event.at("content").value("msgtype", "");
      // The request is an ordinary m.room.message told apart by its msgtype, while the later steps
      // have event types of their own. rfind with position 0 tests for the prefix.
      if (event.at("sender") == user.id && (type.rfind("m.key.verification.", 0) == 0 || msgtype == "m.key.verification.request")) {
        steps.push_back(event);
      }
    }
    return steps;
  };
  const auto waitForSteps = [&](const FakeUser& user, std::size_t count) {
    runUntil([&] { return stepsOf(user).size() >= count; });
    EXPECT_EQ(stepsOf(user).size(), count);
  };

  // No device is named: in a room the request goes to the user, and the device that answers
  // becomes the other side.
  auto fromAlice = alice.encryption().keyVerificationManager().make(bobUser.id, std::nullopt, room.id);
  runUntilComplete(fromAlice->start());
  waitForSteps(aliceUser, 1);
  const auto request = stepsOf(aliceUser).at(0);
  EXPECT_EQ(request.at("type"), "m.room.message");
  EXPECT_EQ(request.at("content").at("to"), bobUser.id);
  // A room verification has no id of its own making. It takes the event id of the request, which
  // is known once the send has been answered.
  EXPECT_EQ(fromAlice->transactionId(), request.at("event_id").get<std::string>());
  sync(alice);  // its own request comes back and is ignored
  pumpEventQueue();
  EXPECT_EQ(fromAlice->state(), State::waitingAccept);

  sync(bob);
  runUntil([&] { return bob.offered.size() == 1; });
  auto atBob = bob.offered.back();
  EXPECT_EQ(atBob->roomId(), room.id);
  // Bob's side knows the device from the start, since the request names the one it came from.
  EXPECT_EQ(atBob->deviceId(), alice.session.deviceId);
  runUntilComplete(atBob->acceptVerification());
  // From here the syncs alternate as in the to-device exchange: Bob's ready, accept and key are
  // his steps 1 to 3, Alice's request, start and key are hers.
  waitForSteps(bobUser, 1);
  sync(alice);
  waitForSteps(aliceUser, 2);
  sync(bob);
  waitForSteps(bobUser, 2);
  sync(alice);
  waitForSteps(aliceUser, 3);
  sync(bob);
  waitForSteps(bobUser, 3);
  sync(alice);
  runUntil([&] { return fromAlice->state() == State::askSas; });
  EXPECT_EQ(atBob->state(), State::askSas);
  EXPECT_EQ(fromAlice->sasNumbers(), atBob->sasNumbers());

  // Bob confirms before Alice's MAC reaches him.
  runUntilComplete(fromAlice->acceptSas());
  waitForSteps(aliceUser, 4);
  // The other order from the to-device test: Alice's MAC is in the timeline but Bob has not
  // synced, so his confirmation sends his MAC and then waits. The sync that brings her MAC
  // finishes it.
  runUntilComplete(atBob->acceptSas());
  EXPECT_EQ(atBob->state(), State::waitingSas);
  sync(bob);
  runUntil([&] { return atBob->state() == State::done; });
  // Ready, accept, key, mac and done.
  waitForSteps(bobUser, 5);
  sync(alice);
  runUntil([&] { return fromAlice->state() == State::done; });
  EXPECT_EQ(atBob->state(), State::done);
  EXPECT_TRUE(deviceIn(alice, bob).directlyVerified.value_or(false));
  EXPECT_TRUE(deviceIn(bob, alice).directlyVerified.value_or(false));
  for (const auto& step : stepsOf(bobUser)) {
    // The relation takes the place of the transaction id used to-device. It points at the request
    // event itself, not at the step before.
    EXPECT_EQ(step.at("content").at("m.relates_to"),
              json({{"rel_type", "m.reference"}, {"event_id", *fromAlice->transactionId()}}));
  }
  EXPECT_TRUE(toDevice.sent.empty()) << "nothing went to-device";
}

// The steps cannot be told apart by type here, as each is an m.room.encrypted event. The test
// therefore goes by how many events each user has sent and by the states of both sides.
TEST_F(ClientKeyVerificationTest, InAnEncryptedRoomEveryStepGoesOutEncrypted) {
  const auto countOf = [&](const FakeUser& user) {
    std::size_t steps = 0;
    for (const auto& event : hs.timeline(encryptedRoom)) {
      // The room's own set-up is state, sent before it was encrypted.
      if (event.at("sender") != user.id || event.contains("state_key")) continue;
      // Checked on each poll of the wait loops too, so a step that goes out in the clear fails
      // with its content printed, even if the count is right.
      EXPECT_EQ(event.at("type"), "m.room.encrypted") << event.dump();
      ++steps;
    }
    return steps;
  };
  const auto waitFor = [&](const FakeUser& user, std::size_t count) {
    runUntil([&] { return countOf(user) >= count; });
    EXPECT_EQ(countOf(user), count);
  };
  auto fromAlice = alice.encryption().keyVerificationManager().make(bobUser.id, std::nullopt, encryptedRoom.id);
  runUntilComplete(fromAlice->start());
  waitFor(aliceUser, 1);  // request
  sync(bob);
  runUntil([&] { return bob.offered.size() == 1; });
  auto atBob = bob.offered.back();
  runUntilComplete(atBob->acceptVerification());
  waitFor(bobUser, 1);  // ready
  sync(alice);
  waitFor(aliceUser, 2);  // start
  sync(bob);
  waitFor(bobUser, 2);  // accept
  sync(alice);
  waitFor(aliceUser, 3);  // key
  sync(bob);
  waitFor(bobUser, 3);  // key
  sync(alice);
  runUntil([&] { return fromAlice->state() == State::askSas && atBob->state() == State::askSas; });
  EXPECT_EQ(fromAlice->sasNumbers(), atBob->sasNumbers());
  runUntilComplete(fromAlice->acceptSas());
  waitFor(aliceUser, 4);  // mac
  // Bob has not synced since Alice's MAC went out, so his confirmation comes first and the sync
  // after it lets him finish.
  runUntilComplete(atBob->acceptSas());
  sync(bob);
  runUntil([&] { return atBob->state() == State::done; });
  waitFor(bobUser, 5);  // mac, done
  sync(alice);
  runUntil([&] { return fromAlice->state() == State::done; });
  waitFor(aliceUser, 5);  // done
  EXPECT_TRUE(deviceIn(alice, bob).directlyVerified.value_or(false));
}

// Each case sends one request by hand and looks for a cancel or for silence. In none of them may
// the app be offered the verification or the manager keep it.
TEST_F(ClientKeyVerificationTest, RequestsOutsideTheirTimeOrWithoutACommonMethodAreCancelled) {
  const struct {
    const char* name;
    // How far the timestamp lies behind the clock. A negative age puts it in the future: for -6
    // minutes the request carries now + 360000 ms.
    std::chrono::milliseconds age;
    json methods;
    std::optional<std::string> code;  // none: nothing sent
  } cases[] = {
      {"11 minutes old", 11min, {"m.sas.v1"}, "m.timeout"},
      {"25 minutes old", 25min, {"m.sas.v1"}, std::nullopt},
      {"6 minutes ahead", -6min, {"m.sas.v1"}, "m.timeout"},
      {"no common method", 0min, {"m.qr_code.show.v1", "m.reciprocate.v1"}, "m.unknown_method"},
  };
  // The expected total over the loop, as sentBy never goes back: 1 after the first case, still 1
  // after the silent one, then 2 and 3.
  std::size_t sends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id for each case, so that a request cannot be mistaken for a repeat of an earlier
    // one.
    const std::string transactionId = std::string("txn-") + c.name;
    sendStep(bob.session, alice, "m.key.verification.request",
             requestContent(bob.session.deviceId, transactionId, nowMs() - c.age.count(), c.methods));
    alice.sync();
    pumpEventQueue();
    if (c.code) waitForSends(alice, ++sends);
    pumpEventQueue();
    // For the silent case this is the real check. For the others it shows that no second cancel
    // followed.
    EXPECT_EQ(sentBy(alice), sends);
    EXPECT_TRUE(alice.offered.empty()) << "the app is not told";
    EXPECT_TRUE(alice.encryption().keyVerificationManager().verifications().empty());
    if (!c.code) continue;
    // Without this the cancels of earlier cases would be counted again below.
    bob.received.clear();
    bob.sync();
    const auto cancels = receivedOfType(bob, "m.key.verification.cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].at("code"), *c.code);
    EXPECT_EQ(cancels[0].at("reason"), *c.code);
    // The id and the device let the sender match the cancel to its request, even though this side
    // keeps no verification for it.
    EXPECT_EQ(cancels[0].at("transaction_id"), transactionId);
    EXPECT_EQ(cancels[0].at("from_device"), alice.session.deviceId);
  }
}

// Time alone does nothing here: the limit is checked in the clean-up that comes with a sync, and
// passing that check restarts the count.
TEST_F(ClientKeyVerificationTest, AVerificationIdleForTenMinutesTimesOutAtTheNextCleanUp) {
  auto devices = alice.devicesOf(bob);
  auto requested = runUntilComplete(devices.at(0).startVerification());
  waitForSends(alice, 1);
  // Nine minutes plus the 31 seconds of the quiet sync stay under ten, so this clean-up leaves the
  // verification alone.
  clock.advance(9min);
  quietSync(alice);
  pumpEventQueue();
  EXPECT_EQ(requested->state(), State::waitingAccept) << "a clean-up counts as activity";
  // At least 11 minutes after the last clean-up, so the limit is passed even though that one
  // restarted the count.
  clock.advance(11min);
  quietSync(alice);
  runUntil([&] { return requested->state() == State::error; });
  EXPECT_EQ(requested->cancelCode(), "m.timeout");
  // The request and the cancel: the other side is told of the timeout.
  waitForSends(alice, 2);
  EXPECT_TRUE(alice.encryption().keyVerificationManager().verifications().empty());
}

// Three cancels with the right transaction id but from the wrong sender must change nothing. A
// fourth from Bob's own device must end the verification, which shows that the content was good
// and the sender made the difference.
TEST_F(ClientKeyVerificationTest, StepsFromAThirdUserOrAnotherDeviceOfThePeerAreIgnored) {
  addSecondBobDevice();
  auto [fromAlice, atBob] = untilTheComparison();
  const auto transactionId = *fromAlice->transactionId();
  // The content differs in from_device alone.
  const auto cancel = [&](const std::string& fromDevice) {
    return json{{"code", "m.user"}, {"reason", "m.user"}, {"transaction_id", transactionId}, {"from_device", fromDevice}};
  };
  const auto carol = hs.signIn(hs.addUser("@carol:localhost", "c"));
  sendStep(carol, alice, "m.key.verification.cancel", cancel(carol.deviceId));
  sendStep(bob2->session, alice, "m.key.verification.cancel", cancel(bob2->session.deviceId));
  // Olm-encrypted by Bob's second device, naming his first.
  auto aliceDevices = bob2->devicesOf(alice);
  // Bob's second device may not have learnt of Alice's yet, and encrypting to an empty list would
  // reach nobody.
  if (aliceDevices.empty()) {
    quietSync(*bob2);
    runUntil([&] { return !bob2->devicesOf(alice).empty(); });
    aliceDevices = bob2->devicesOf(alice);
  }
  // The hardest case: same user, and the content names the right device, but the Olm message comes
  // from the second one. Going by from_device alone would take it for the real peer.
  runUntilComplete(bob2->client->sendToDeviceEncrypted(aliceDevices, "m.key.verification.cancel", cancel(bob.session.deviceId)));
  alice.received.clear();
  alice.sync();
  // Shows that all three were delivered and could be read, so the unchanged state below means they
  // were ignored and not lost.
  ASSERT_EQ(receivedOfType(alice, "m.key.verification.cancel").size(), 3u);
  pumpEventQueue();
  EXPECT_EQ(fromAlice->state(), State::askSas);
  EXPECT_FALSE(fromAlice->canceled());

  // The real peer still can.
  sendStep(bob.session, alice, "m.key.verification.cancel", cancel(bob.session.deviceId));
  alice.sync();
  runUntil([&] { return fromAlice->state() == State::error; });
  EXPECT_EQ(fromAlice->cancelCode(), "m.user");
}

// Marking must be limited to keys of the device at the other end. An unknown key id must not break
// the verification, and a correct MAC for another device must not mark that device.
TEST_F(ClientKeyVerificationTest, AMacNamingUnknownOrOtherKeysVerifiesOnlyThePeersDevice) {
  addSecondBobDevice();
  auto [fromAlice, atBob] = untilTheComparison();
  // Bob's MAC made by hand: his device, a key id Alice does not know, and
  // his second device, which this exchange cannot prove.
  const auto* sas = dynamic_cast<const KeyVerificationSas*>(atBob->method());
  ASSERT_NE(sas, nullptr);
  const auto transactionId = *fromAlice->transactionId();
  // The sender's user and device come first, then the receiver's. A MAC in the other direction
  // would have them swapped, so one side's MAC cannot be sent back to it as its peer's.
  const auto base = matrix::encryption::sas::macBaseInfo(bobUser.id, bob.session.deviceId, aliceUser.id,
                                                         alice.session.deviceId, transactionId);
  const auto keyId = "ed25519:" + bob.session.deviceId;
  const auto otherKeyId = "ed25519:" + bob2->session.deviceId;
  // Each MAC is bound to its key id by adding the id to the info string. The one for the second
  // device is computed correctly on purpose, so a refusal cannot come from a bad value.
  json macs = {{keyId, sas->calculateMac(*bob.encryption().fingerprintKey(), base + keyId)},
               {"ed25519:NOSUCHKEY", "AAAA"},
               {otherKeyId, sas->calculateMac(*bob2->encryption().fingerprintKey(), base + otherKeyId)}};
  std::vector<std::string> ids;
  // A json object iterates in key order, which gives the sorted list the MAC over the key ids
  // needs.
  for (const auto& [id, mac] : macs.items()) ids.push_back(id);
  std::string joined;
  // Joined by commas with none in front: "ed25519:A" and "ed25519:B" give "ed25519:A,ed25519:B".
  // Alice builds the same text from the ids she receives, the unknown one included.
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  sendStep(bob.session, alice, "m.key.verification.mac",
           {{"mac", macs}, {"keys", sas->calculateMac(joined, base + "KEY_IDS")}, {"transaction_id", transactionId},
            {"from_device", bob.session.deviceId}});
  alice.sync();
  // The state stays at askSas when a MAC comes in, so the step type is what shows that it was
  // taken.
  runUntil([&] { return fromAlice->lastStepType() == "m.key.verification.mac"; });
  runUntilComplete(fromAlice->acceptSas());
  EXPECT_EQ(fromAlice->state(), State::done);
  EXPECT_TRUE(deviceIn(alice, bob).directlyVerified.value_or(false));
  EXPECT_FALSE(deviceIn(alice, *bob2).directlyVerified.value_or(false));
  // The list of keys to sign has to leave out the second device too, or it could be vouched for
  // later.
  ASSERT_EQ(fromAlice->keysToSign().size(), 1u);
}

// The MAC over the key list is correct and the one over the key is not, so it is the comparison of
// the key that has to fail.
TEST_F(ClientKeyVerificationTest, AWrongMacCancelsWithKeyMismatchAndMarksNothing) {
  auto [fromAlice, atBob] = untilTheComparison();
  const auto transactionId = *fromAlice->transactionId();
  const auto keyId = "ed25519:" + bob.session.deviceId;
  const auto* sas = dynamic_cast<const KeyVerificationSas*>(atBob->method());
  const auto base = matrix::encryption::sas::macBaseInfo(bobUser.id, bob.session.deviceId, aliceUser.id,
                                                         alice.session.deviceId, transactionId);
  sendStep(bob.session, alice, "m.key.verification.mac",
           {{"mac", {{keyId, sas->calculateMac("another key", base + keyId)}}},
            {"keys", sas->calculateMac(keyId, base + "KEY_IDS")},
            {"transaction_id", transactionId},
            {"from_device", bob.session.deviceId}});
  alice.sync();
  runUntil([&] { return fromAlice->lastStepType() == "m.key.verification.mac"; });
  // The check runs when Alice confirms, so the error is there as soon as this returns.
  runUntilComplete(fromAlice->acceptSas());
  EXPECT_EQ(fromAlice->state(), State::error);
  EXPECT_EQ(fromAlice->cancelCode(), "m.key_mismatch");
  EXPECT_FALSE(deviceIn(alice, bob).directlyVerified.value_or(false));
}

// One side's "they do not match" has to end the verification for both with the same code, and
// nothing may revive it afterwards.
TEST_F(ClientKeyVerificationTest, ARejectedComparisonCancelsWithMismatchedSasOnBothSides) {
  auto [fromAlice, atBob] = untilTheComparison();
  runUntilComplete(atBob->rejectSas());
  EXPECT_EQ(atBob->cancelCode(), "m.mismatched_sas");
  alice.sync();
  runUntil([&] { return fromAlice->state() == State::error; });
  EXPECT_EQ(fromAlice->cancelCode(), "m.mismatched_sas");
  // Final: the user's later answers change and send nothing.
  const auto sends = sentBy(alice);
  // Both answers are tried on the ended verification: accepting must not send a MAC, and rejecting
  // must not send a second cancel.
  runUntilComplete(fromAlice->acceptSas());
  runUntilComplete(fromAlice->rejectSas());
  pumpEventQueue();
  EXPECT_EQ(fromAlice->state(), State::error);
  EXPECT_EQ(fromAlice->cancelCode(), "m.mismatched_sas");
  EXPECT_EQ(sentBy(alice), sends);
}

// Both sides may send a start at the same time, and they must agree on one without talking.
// Comparing the identities gives both the same result, so the test runs it once with the winner as
// requester and once with the loser.
TEST_F(ClientKeyVerificationTest, OfTwoStartsTheOneFromTheLowerIdentityWins) {
  // Alice requested: her start stands, Bob's is ignored ("@alice…" sorts first).
  auto devices = alice.devicesOf(bob);
  auto fromAlice = runUntilComplete(devices.at(0).startVerification());
  const auto first = *fromAlice->transactionId();
  bob.sync();
  runUntil([&] { return bob.offered.size() == 1; });
  runUntilComplete(bob.offered.back()->acceptVerification());
  alice.sync();
  waitForSends(alice, 2);  // request, start
  // Bob's client would not send a start here, so it is made by hand under the same transaction id,
  // while Alice's own start is still unanswered.
  sendStep(bob.session, alice, "m.key.verification.start", startContent(bob.session.deviceId, first));
  alice.sync();
  pumpEventQueue();
  EXPECT_EQ(sentBy(alice), 2u) << "no accept for Bob's start";
  EXPECT_TRUE(fromAlice->weStarted());
  EXPECT_EQ(fromAlice->state(), State::waitingAccept);
  // Bob's client now sees Alice's start, which was sent before the hand-made one, and accepts it.
  bob.sync();
  waitForSends(bob, 2);  // ready, accept of Alice's start

  // Bob requested: he yields to Alice's start and accepts it.
  const auto bobSends = sentBy(bob);
  // The first verification is still open. The two run side by side under different transaction
  // ids, which is why Bob's sends are counted from `bobSends` on.
  auto bobDevices = bob.devicesOf(alice);
  auto fromBob = runUntilComplete(bobDevices.at(0).startVerification());
  const auto second = *fromBob->transactionId();
  waitForSends(bob, bobSends + 1);  // request
  alice.sync();
  runUntil([&] { return alice.offered.size() == 1; });
  runUntilComplete(alice.offered.back()->acceptVerification());
  // Brings Alice's ready, which makes Bob's client send its start. The hand-made start of Alice
  // then meets it.
  bob.sync();
  waitForSends(bob, bobSends + 2);  // start
  sendStep(alice.session, bob, "m.key.verification.start", startContent(alice.session.deviceId, second));
  bob.sync();
  waitForSends(bob, bobSends + 3);  // accept
  runUntil([&] { return fromBob->lastStepType() == "m.key.verification.start"; });
  // Bob's client did send a start of its own, but having yielded it must act as the side that
  // accepts.
  EXPECT_FALSE(fromBob->weStarted());
  EXPECT_EQ(fromBob->lastStepType(), "m.key.verification.start");
}

// An answer is processed inside a database transaction, and a failed one is delivered again. What
// the processing does in memory must therefore wait for the commit, or the app would be offered a
// verification that the retry offers a second time. The messages are made by hand in Alice's name.
TEST_F(ClientKeyVerificationTest, AStepOfARefusedAnswerCountsOnceWhenItsRetryCommitsAndARepeatIsIgnored) {
  const auto transactionId = std::string("txn-refused");
  const auto request = toDeviceAnswer(aliceUser.id, "m.key.verification.request",
                                      requestContent(alice.session.deviceId, transactionId, nowMs()), "b1");
  const auto process = [&](const matrix::SyncUpdate& update) {
    // Commits the answer the way a sync does. The coroutine holds `update` by reference, which is
    // fine because the call returns after it has finished.
    runUntilComplete(bob.client->database()->transaction(
        [&]() -> async::Future<void> { co_await bob.client->processSyncAnswer(update); }));
    pumpEventQueue();
  };
  auto refused = bob.client->database()->transaction([&]() -> async::Future<void> {
    co_await bob.client->processSyncAnswer(request);
    // Thrown after the processing is through, so the transaction is undone at the latest point.
    throw std::runtime_error("disk full");
  });
  failureOf<std::runtime_error>(std::move(refused));
  pumpEventQueue();
  // Neither the app nor the manager may have kept a trace of the refused answer, otherwise the
  // retry would look like a repeat and be dropped.
  EXPECT_TRUE(bob.offered.empty());
  EXPECT_TRUE(bob.encryption().keyVerificationManager().verifications().empty());

  process(request);
  ASSERT_EQ(bob.offered.size(), 1u);
  // The same answer again, this time after a commit: the transaction id is known, so no second
  // offer comes.
  process(request);
  EXPECT_EQ(bob.offered.size(), 1u) << "a repeated request is ignored";
  auto atBob = bob.offered.back();
  runUntilComplete(atBob->acceptVerification());
  waitForSends(bob, 1);

  const auto start = toDeviceAnswer(aliceUser.id, "m.key.verification.start",
                                    startContent(alice.session.deviceId, transactionId), "b2");
  process(start);
  waitForSends(bob, 2);  // accept
  // A start for a verification that already has one could be read as a new start or as a step out
  // of order. Neither may happen: no second accept, no cancel.
  process(start);
  pumpEventQueue();
  EXPECT_EQ(sentBy(bob), 2u) << "the start delivered again is ignored";
  EXPECT_EQ(atBob->state(), State::askChoice);
  EXPECT_FALSE(atBob->canceled());
}

// Starting from a user's list leaves the device open. For another user the request goes into the
// direct chat, for the own user it goes to-device to "*", meaning each of the own devices.
TEST_F(ClientKeyVerificationTest, AUsersListVerifiesInTheirDirectChatAndTheOwnListAsksEveryOwnDevice) {
  const auto room = hs.createRoom(aliceUser, {.isDirect = true, .invite = {bobUser.id}});
  hs.join(room, bobUser);
  // Maps the user to the rooms that are direct chats with them. Alice's client finds the room
  // through this, so the test waits until it has both the room and the entry.
  hs.setAccountData(aliceUser, "m.direct", {{bobUser.id, {room.id}}});
  sync(alice);
  runUntil([&] { return alice.client->getRoomById(room.id) && alice.client->directChats().count(bobUser.id); });
  auto ofBob = runUntilComplete(alice.client->userDeviceKeys.at(bobUser.id).startVerification());
  EXPECT_EQ(ofBob->roomId(), room.id);
  EXPECT_FALSE(ofBob->deviceId());
  ASSERT_TRUE(ofBob->transactionId());
  // The transaction id is the event id, so the request can be fetched by it from the server.
  EXPECT_EQ(hs.event(*ofBob->transactionId()).at("content").at("msgtype"), "m.key.verification.request");
  EXPECT_TRUE(alice.encryption().keyVerificationManager().verifications().count(*ofBob->transactionId()));

  auto ofSelf = runUntilComplete(alice.client->userDeviceKeys.at(aliceUser.id).startVerification());
  EXPECT_EQ(ofSelf->deviceId(), "*");
  EXPECT_FALSE(ofSelf->roomId());
  // The verification is kept and waits although nothing could be sent.
  EXPECT_TRUE(alice.encryption().keyVerificationManager().verifications().count(*ofSelf->transactionId()));
  EXPECT_EQ(sentBy(alice), 0u) << "no own device is cross-signed to take a request";
}

// Works on verifications that were made but never started, so nothing is sent. A code cannot be
// built without master keys, yet each try still sets a new secret, and that is enough to test the
// check.
TEST_F(ClientKeyVerificationTest, AReciprocationMustRepeatTheSecretOfTheCodeShownLast) {
  using matrix::encryption::QRMode;
  auto& manager = alice.encryption().keyVerificationManager();
  auto ofBob = manager.make(bobUser.id, bob.session.deviceId);
  EXPECT_EQ(ofBob->getOurQRMode(), QRMode::verifyOtherUser);
  EXPECT_FALSE(ofBob->getKeys(QRMode::verifyOtherUser)) << "no master keys known";
  EXPECT_FALSE(ofBob->generateQrCode());
  // There is a secret even though no code came out. value() would throw if it had not been set.
  const auto first = ofBob->qrSecret().value();
  ofBob->generateQrCode();
  const auto secret = ofBob->qrSecret().value();
  EXPECT_NE(secret, first) << "each code has a new secret";
  // 11 random bytes, sent as unpadded base64.
  EXPECT_EQ(matrix::base64decodeUnpadded(secret).size(), 11u);

  matrix::encryption::KeyVerificationQrReciprocate reciprocate(*ofBob);
  auto changed = secret;
  // Changes one character to another valid one, so the text keeps its length and still decodes.
  // The choice of 'A' or 'B' makes sure that it really differs.
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(reciprocate.validateStart({{"method", "m.reciprocate.v1"}, {"secret", secret}}));
  EXPECT_FALSE(reciprocate.validateStart({{"method", "m.reciprocate.v1"}, {"secret", changed}}));
  // The secret of an earlier code is refused: a code that was replaced on the screen must not be
  // accepted later.
  EXPECT_FALSE(reciprocate.validateStart({{"method", "m.reciprocate.v1"}, {"secret", first}}));
  // The right secret does not help if the start names another method.
  EXPECT_FALSE(reciprocate.validateStart({{"method", "m.sas.v1"}, {"secret", secret}}));

  auto ofSelf = manager.make(aliceUser.id, "*");
  EXPECT_EQ(ofSelf->getOurQRMode(), QRMode::verifySelfUntrusted) << "the own master key is not trusted here";
  EXPECT_FALSE(ofSelf->getKeys(QRMode::verifySelfUntrusted)) << "there is no own master key";
}

// A request in a room reaches all of the user's devices. When one of them answers, the others must
// close their own offer without a word, since they share one transaction with the device that goes
// on.
TEST_F(ClientKeyVerificationTest, WhenAnotherOwnDeviceAnswersARoomRequestThisOneStandsDownQuietly) {
  Verifier alice2{hs, aliceUser, dir, "alice2"};
  alice2.init();
  // Not encrypted, so from_device can be read from the timeline below.
  const auto room = hs.createRoom(bobUser, {.isDirect = true, .invite = {aliceUser.id}});
  hs.join(room, aliceUser);
  sync(alice);
  sync(bob);
  runUntil([&] { return bob.client->getRoomById(room.id) != nullptr; });
  const auto stepsBy = [&](const std::string& deviceId) {
    std::size_t steps = 0;
    for (const auto& event : hs.timeline(room)) {
      // Adds one for each match. The request is not counted: Bob sent it, and only Alice's events
      // are looked at.
      steps += event.at("sender") == aliceUser.id && event.at("content").value("from_device", "") == deviceId;
    }
    return steps;
  };
  auto fromBob = bob.encryption().keyVerificationManager().make(aliceUser.id, std::nullopt, room.id);
  runUntilComplete(fromBob->start());
  sync(alice);
  sync(alice2);
  runUntil([&] { return alice.offered.size() == 1 && alice2.offered.size() == 1; });
  auto atAlice = alice.offered.back();
  runUntilComplete(alice2.offered.back()->acceptVerification());
  runUntil([&] { return stepsBy(alice2.session.deviceId) == 1; });
  // Brings the ready of her second device, which tells the first that the request is taken.
  sync(alice);
  runUntil([&] { return atAlice->state() == State::error; });
  EXPECT_EQ(atAlice->cancelCode(), "m.accepted");
  // A cancel sent to the room would carry the same transaction and would end the verification
  // between Bob and the second device too.
  EXPECT_EQ(stepsBy(alice.session.deviceId), 0u) << "nothing sent";
  EXPECT_FALSE(alice.encryption().keyVerificationManager().verifications().count(*fromBob->transactionId()));
  // Belongs to this test and not to the fixture, whose destructor does not close it.
  alice2.close();
}

// Both users have cross-signing: a verification ends with each one's
// master key signed by the other's user-signing key.
class KeyVerificationCrossSigningTest : public ::testing::Test {
 protected:
  // The letters are the passwords the users were registered with, needed when a client uploads
  // cross-signing keys. With background sync on, the steps run by themselves, and the tests wait
  // for states instead of syncing by hand.
  KeyVerificationCrossSigningTest() {
    for (auto* device : {&alice, &bob, &bob2}) {
      device->init();
      device->answerAuthWith(device == &alice ? "a" : "b");
      device->client->setBackgroundSync(true);
    }
  }
  ~KeyVerificationCrossSigningTest() override {
    for (auto* device : {&alice, &bob, &bob2}) device->close();
    clock.advance(2h);
    pumpEventQueue();
  }

  // Fetches both users at once, so a device sees new keys and signatures of its own user as well
  // as of the other.
  void refreshKeys(TestDevice& device) {
    runUntilComplete(device.client->updateUserDeviceKeys({aliceUser.id, bobUser.id}));
  }
  // Sets the identity up on the device, which self-signs with it.
  matrix::encryption::OpenSSSS crossSign(TestDevice& device, const CrossSigningIdentity& identity) {
    // The order matters. The first refresh makes the client see the identity just set up, selfSign
    // then signs the device with the key that opens secret storage, and the second refresh brings
    // that signature back into the client's lists. The key is returned for tests that unlock the
    // storage again.
    auto key = identity.setUp(device);
    refreshKeys(device);
    runUntilComplete(device.encryption().crossSigning().selfSign({.openSsss = &key}));
    refreshKeys(device);
    return key;
  }
  // `from` asks `to` and both users confirm the strings.
  std::pair<std::shared_ptr<KeyVerification>, std::shared_ptr<KeyVerification>> confirmed(Verifier& from,
                                                                                          Verifier& to) {
    // Both must know the other's current master key before the MACs are made, or the key could not
    // be checked and marked.
    refreshKeys(from);
    refreshKeys(to);
    auto devices = from.devicesOf(to);
    auto requested = runUntilComplete(devices.at(0).startVerification());
    runUntil([&] { return !to.offered.empty(); });
    auto offered = to.offered.back();
    runUntilComplete(offered->acceptVerification());
    runUntil([&] { return requested->state() == State::askSas && offered->state() == State::askSas; });
    runUntilComplete(requested->acceptSas());
    runUntilComplete(offered->acceptSas());
    // Both users have confirmed, but the verification may not be over: it can still be on its way
    // to done or stop to ask for secret storage. The caller waits for the end it expects.
    return {requested, offered};
  }
  // Whether the last signature upload signed `userId`'s master key with `signer`.
  bool uploadedSignatureOf(const std::string& userId, const std::string& masterKey,
                           const matrix::olm::PkSigning& signer) const {
    // Searches each upload recorded so far, since signatures may come in separate bodies. A body
    // counts if it names the master key under its user and holds a signature by the signer's key
    // id.
    for (const auto& body : keys.signatureUploads) {
      if (!body.count(userId) || !body.at(userId).count(masterKey)) continue;
      const auto& signatures = body.at(userId).at(masterKey).at("signatures");
      for (const auto& [signerId, bySigner] : signatures.items()) {
        if (bySigner.contains("ed25519:" + signer.publicKey())) return true;
      }
    }
    return false;
  }

  // Before the identities: their keys need the library.
  bool olmReady_ = (matrix::olm::initOlmLibrary(), true);
  // First again among the parts that use time, so the clients start and end under the fake clock.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  TempDir dir;
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  Verifier alice{hs, aliceUser, dir, "alice"};
  Verifier bob{hs, bobUser, dir, "bob"};
  Verifier bob2{hs, bobUser, dir, "bob2"};
  // Each makes its own keys, so the two users' master and user-signing keys differ. They are
  // compared with what the clients upload.
  const CrossSigningIdentity aliceIdentity;
  const CrossSigningIdentity bobIdentity;
};

// Both devices have the signing keys at hand, so neither user is asked for anything more after
// confirming.
TEST_F(KeyVerificationCrossSigningTest, CachedKeysSignTheOtherUsersMasterKeyOnBothSides) {
  crossSign(alice, aliceIdentity);
  crossSign(bob, bobIdentity);
  auto [fromAlice, atBob] = confirmed(alice, bob);
  runUntil([&] { return fromAlice->state() == State::done && atBob->state() == State::done; });
  // Each MAC named the sender's own trusted master key too.
  EXPECT_EQ(fromAlice->keysToSign().size(), 2u);
  EXPECT_EQ(atBob->keysToSign().size(), 2u);
  // The upload follows the end of the verification and is not part of it, so it has to be waited
  // for even though both sides are done.
  runUntil([&] {
    return uploadedSignatureOf(bobUser.id, bobIdentity.master.publicKey(), aliceIdentity.userSigning) &&
           uploadedSignatureOf(aliceUser.id, aliceIdentity.master.publicKey(), bobIdentity.userSigning);
  });
  // The new signature is on the server. crossSigned() below reads the client's own copy, which
  // needs this fetch.
  refreshKeys(alice);
  const auto& bobs = alice.client->userDeviceKeys.at(bobUser.id);
  EXPECT_TRUE(bobs.masterKey()->directlyVerified.value_or(false));
  EXPECT_TRUE(bobs.masterKey()->crossSigned()) << "signed by Alice's user-signing key";
  EXPECT_TRUE(bobs.deviceKeys.at(bob.session.deviceId).verified());
}

// Signing Alice's master key needs Bob's user-signing key, which his second device does not have.
// The verification must mark Alice's keys at once, stop at askSSSS, and sign after the unlock.
TEST_F(KeyVerificationCrossSigningTest, ACrossSignedDeviceWithoutTheKeysCachedAsksForSecretStorageFirst) {
  crossSign(alice, aliceIdentity);
  auto bobKey = crossSign(bob, bobIdentity);
  // Bob's first device signs his second, which trusts Bob's master key
  // but has no cross-signing key cached.
  refreshKeys(bob);
  // Points into Bob's live lists, so it is used right away, before his keys are fetched again.
  const auto* second = &bob.client->userDeviceKeys.at(bobUser.id).deviceKeys.at(bob2.session.deviceId);
  runUntilComplete(bob.encryption().crossSigning().sign({second}));
  runUntil([&] { return bob2.encryption().crossSigning().enabled(); });
  refreshKeys(bob2);
  runUntilComplete(bob2.client->editDeviceKeysList(bobUser.id, [&](matrix::DeviceKeysList& list) {
    // Set by hand, because a real verification of the master key would make the device ask for the
    // secrets and could fill the cache.
    list.crossSigningKeys.at(bobIdentity.master.publicKey()).directlyVerified = true;
  }));
  // Both conditions are needed: an unknown session or a filled cache would lead down another path
  // than the one tested.
  ASSERT_FALSE(bob2.client->isUnknownSession());
  ASSERT_FALSE(runUntilComplete(bob2.encryption().crossSigning().isCached()));

  auto [fromAlice, atBob2] = confirmed(alice, bob2);
  runUntil([&] { return atBob2->state() == State::askSSSS; });
  // What the verification goes on with after the unlock: there is nothing left but to finish.
  EXPECT_EQ(atBob2->stepAfterUnlock(), "done");
  EXPECT_FALSE(uploadedSignatureOf(aliceUser.id, aliceIdentity.master.publicKey(), bobIdentity.userSigning));
  EXPECT_TRUE(bob2.client->userDeviceKeys.at(aliceUser.id).masterKey()->directlyVerified.value_or(false))
      << "marked before the unlock";

  // The recovery key opens the storage and fills the cache. This has finished when the call
  // returns, while the signature upload may still be running.
  runUntilComplete(atBob2->openSSSS(bobKey.recoveryKey()));
  EXPECT_EQ(atBob2->state(), State::done);
  EXPECT_TRUE(runUntilComplete(bob2.encryption().crossSigning().isCached()));
  runUntil([&] { return uploadedSignatureOf(aliceUser.id, aliceIdentity.master.publicKey(), bobIdentity.userSigning); });
  runUntil([&] { return fromAlice->state() == State::done; });
}

// Bob's new device verifies his first one. That makes his master key trusted there, after which
// the missing private keys are asked of the device that was just verified.
TEST_F(KeyVerificationCrossSigningTest, VerifyingTheOwnMasterKeyAsksTheVerifiedDeviceForTheMissingSecrets) {
  crossSign(bob, bobIdentity);
  runUntil([&] { return bob2.encryption().crossSigning().enabled(); });
  refreshKeys(bob2);
  ASSERT_TRUE(bob2.client->isUnknownSession()) << "nothing else asks for secrets from here";
  ASSERT_FALSE(runUntilComplete(bob2.encryption().crossSigning().isCached()));
  // Declared before the subscription, so it outlives the listener that writes into it.
  std::set<std::string> cached;
  const auto listening =
      bob2.encryption().ssss().onSecretCached().listen([&](const std::string& keyId) { cached.insert(keyId); });

  auto [fromBob2, atBob] = confirmed(bob2, bob);
  runUntil([&] { return fromBob2->state() == State::done && atBob->state() == State::done; });
  // Bob's device may have answered one already: each of the two keys is
  // either still asked of it alone or here.
  std::set<std::string> askedOrHere;
  for (const auto& [id, request] : bob2.encryption().ssss().shareRequests()) {
    // A request to several devices would also go to ones that were not part of this verification.
    ASSERT_EQ(request.devices.size(), 1u);
    EXPECT_EQ(request.devices[0].deviceId(), bob.session.deviceId) << "only the device just verified";
    askedOrHere.insert(request.type);
  }
  for (const std::string type : {"m.cross_signing.self_signing", "m.cross_signing.user_signing"}) {
    // A secret that is already here no longer has to have an open request.
    if (runUntilComplete(bob2.encryption().ssss().getCached(type))) askedOrHere.insert(type);
  }
  EXPECT_EQ(askedOrHere, (std::set<std::string>{"m.cross_signing.self_signing", "m.cross_signing.user_signing"}));
  // Bob's device answers once it trusts this one: at the latest the asks
  // after 10 s and after 70 s reach it then.
  for (const auto wait : {10s, 60s}) {
    if (runUntilComplete(bob2.encryption().crossSigning().isCached())) break;
    clock.advance(wait);
    pumpEventQueue();
  }
  runUntil([&] { return runUntilComplete(bob2.encryption().crossSigning().isCached()); });
  // The app must also be told, not just find the cache filled.
  EXPECT_FALSE(cached.empty());
}

// Here the new device is the one asked, and the first never answers for the secrets, so the
// repeats can be counted: two requests at a time, three times, then no more.
TEST_F(KeyVerificationCrossSigningTest, AnOwnDeviceThatVerifiedTheMasterKeyAsksForWhatItLacksThreeTimesAtMost) {
  crossSign(bob, bobIdentity);
  refreshKeys(bob2);
  runUntil([&] { return bob2.encryption().crossSigning().enabled(); });
  auto fromBob = runUntilComplete(bob.devicesOf(bob2).at(0).startVerification());
  runUntil([&] { return !bob2.offered.empty(); });
  auto atBob2 = bob2.offered.back();
  runUntilComplete(atBob2->acceptVerification());
  runUntil([&] { return fromBob->state() == State::askSas && atBob2->state() == State::askSas; });
  // Bob's first device confirms and then hears nothing more, so no request
  // is answered.
  bob.client->setBackgroundSync(false);
  // Turning background sync off does not end the pass already running. It is aborted so that it
  // cannot deliver a request after all.
  runUntilComplete(bob.client->abortSync());
  // Sending works without a sync, so the first device's MAC still reaches the second, which can
  // finish alone.
  runUntilComplete(fromBob->acceptSas());
  runUntilComplete(atBob2->acceptSas());
  runUntil([&] { return atBob2->state() == State::done; });
  EXPECT_TRUE(bob2.client->userDeviceKeys.at(bobUser.id).masterKey()->directlyVerified.value_or(false));

  // The self- and user-signing keys, at once, after 10 s and after 70 s.
  const auto asked = [&] { return bob2.encryption().ssss().shareRequests().size(); };
  runUntil([&] { return asked() == 2u; });
  // Two more requests for each ask: 2 at once, 4 after 10 s, 6 after 70 s in all, and still 6
  // after another ten minutes. None is answered, so none leaves the list.
  for (const auto& [wait, expected] : std::vector<std::pair<std::chrono::seconds, std::size_t>>{
           {10s, 4u}, {60s, 6u}, {600s, 6u}}) {
    clock.advance(wait);
    pumpEventQueue();
    // Waits just when more requests are due. In the last round nothing is to come, and the check
    // below fails if something did.
    if (expected > asked()) runUntil([&] { return asked() == expected; });
    EXPECT_EQ(asked(), expected) << wait.count();
  }
}

}  // namespace
}  // namespace tandrel::testing
