// The account's dehydrated device on the stateful homeserver: made with the
// first set-up, sent room keys while no device of the account is online,
// rehydrated (and replaced) by the next login's restore, which then reads
// the room; a server without the feature, long event lists, and devices
// that cannot be trusted or read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/encryption/dehydrated_device_handler.hpp"
#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/crypto_setup_extension.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_dehydrated_device.hpp"
#include "tests/support/stateful_homeserver_key_backup.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::encryption::kDehydratedDeviceAlgorithm;
using matrix::encryption::kDehydratedDeviceSecret;
using nlohmann::json;

// The tests register their own answers on this path (GET) and on its "/<device id>/events" (POST)
// to take over from the fake endpoint for a single case.
const std::string kPath = "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";

// Matches a part of a line, because some expected warnings end where the exception's own text
// begins.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Every test works on one encrypted room with Alice invited and Bob joined. Alice's logins are
// made by the tests through newAliceDevice; Bob is ready from the start. Time is the fixture's
// clock, so nothing that waits on a timer goes on until a helper advances it.
class ClientDehydratedDeviceTest : public ::testing::Test, protected EncryptedHomeserver {
 protected:
  // Bob has to finish a sync here: bobSends uses the result of getRoomById without a null check,
  // so his client must already know the room.
  ClientDehydratedDeviceTest() {
    matrix::olm::initOlmLibrary();
    room = hs.createRoom(aliceUser, {.encrypted = true, .invite = {bobUser.id}});
    hs.join(room, bobUser);
    bob.init();
    sync(bob);
  }
  ~ClientDehydratedDeviceTest() override {
    // Some tests have closed a device themselves by now, so close() is called twice on it and must
    // bear that.
    for (auto& device : devices) device->close();
    bob.close();
    // Two hours on the test clock bring pending timers due, and the pump then runs what they start
    // while the fakes and devices still exist.
    clock.advance(2h);
    pumpEventQueue();
  }

  // A new login of Alice that keeps a dehydrated device; its sync loop runs
  // on its own.
  TestDevice& newAliceDevice() {
    matrix::ClientOptions options;
    options.enableDehydratedDevices = true;
    // Held by unique_ptr so that the reference handed out for one login stays valid when a later
    // login makes the vector grow. The size gives each login its own name: alice-0, then alice-1.
    devices.push_back(
        std::make_unique<TestDevice>(hs, aliceUser, dir, "alice-" + std::to_string(devices.size()), options));
    auto& device = *devices.back();
    device.init();
    // "a" is the password aliceUser was added with. The answer is in place before the sync loop
    // starts and before a test runs the identity set-up.
    device.answerAuthWith("a");
    device.client->setBackgroundSync(true);
    return device;
  }
  // Runs one sync of a device that has no loop of its own. The pass may wait on timers, so the
  // queue is pumped and the clock moved by turns until it is done.
  void sync(TestDevice& device) {
    auto pass = device.client->oneShotSync();
    // At most 400 steps of 100 ms, so 40 seconds of test time. The second isDone() check keeps the
    // clock still once the pass has finished.
    for (int step = 0; step < 400 && !pass.isDone(); ++step) {
      pumpEventQueue();
      if (!pass.isDone()) clock.advance(100ms);
    }
    runUntilComplete(pass);
  }
  // Reads the fake server's state directly, not through a client. Call it only while a device is
  // stored: for an account without one the fake gives null, and value() throws on null; the
  // default covers just a missing field.
  std::string dehydratedId() { return dehydrated.device(aliceUser.id).value("device_id", ""); }
  std::string bobSends(const std::string& text) {
    // Refreshes Alice's device list first, so that a dehydrated device uploaded since Bob last
    // looked is among those the room key is sent to.
    runUntilComplete(bob.client->updateUserDeviceKeys({aliceUser.id}));
    matrix::TextSendOptions options;
    options.parseCommands = false;
    const auto eventId = runUntilComplete(bob.client->getRoomById(room.id)->sendTextEvent(text, options));
    // A failed send marks the test as failed but lets it go on, with an empty event id as the
    // result.
    EXPECT_TRUE(eventId);
    clock.advance(1s);
    return eventId.value_or("");
  }
  // The device's last event in the room, once it has read what the server holds.
  std::string lastBody(TestDevice& device) {
    // The results in brackets tell the failures apart: "(none)" for no room or no last event,
    // "(m.room.encrypted)" for an event that is there but was not decrypted.
    const auto read = device.client->getRoomById(room.id);
    if (!read || !read->lastEvent) return "(none)";
    const auto& event = *read->lastEvent;
    return event.type == "m.room.message" ? event.content.value("body", "") : "(" + event.type + ")";
  }
  // Each key of the next login comes from the dehydrated device only: it
  // first sees Bob's keys, then restores.
  void restore(TestDevice& device, const std::string& recoveryKey) {
    runUntilComplete(device.client->updateUserDeviceKeys({bobUser.id, aliceUser.id}));
    runUntilComplete(matrix::restoreCryptoIdentity(*device.client, recoveryKey));
  }
  // A set-up run straight on the unlocked key, as the bootstrap does.
  void setUpAgain(TestDevice& device, const std::string& recoveryKey) {
    // Lets a test repeat the dehydrated device step on a login it already has, without a whole
    // restore. The key must be unlocked before it is passed on, as the step reads the dehydration
    // secret with it.
    auto key = device.encryption().ssss().open();
    runUntilComplete(key.unlock({.recoveryKey = recoveryKey, .postUnlock = false}));
    runUntilComplete(matrix::encryption::dehydratedDeviceSetup(device.client->encryption(), key));
  }
  // Garbage for the dehydrated device from a device nobody knows.
  void sendUnreadable(int count) {
    // Each message is a to-device event of its own with a different sender key, so count is also
    // the number of places taken up in the paged event list.
    for (int i = 0; i < count; ++i) {
      toDevice.send(bob.session, "m.room.encrypted",
                    {{aliceUser.id,
                      {{dehydratedId(),
                        {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                         {"sender_key", "unknown" + std::to_string(i)},
                         {"ciphertext", json::object()}}}}}});
    }
  }

  // The order of these members matters. The fakes come before the users and devices that talk to
  // them, and bobUser before bob, which is built from it. Destruction runs the other way, so the
  // devices go first.
  FakeDehydratedDevice dehydrated{hs, keys, toDevice};
  FakeKeyBackup backup{hs};
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  TestDevice bob{hs, bobUser, dir, "bob"};
  std::vector<std::unique_ptr<TestDevice>> devices;
  FakeRoom room;
};

TEST_F(ClientDehydratedDeviceTest, ARoomKeySentWhileNoDeviceIsOnlineReachesTheNextLogin) {
  auto& first = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*first.client));

  // The set-up made the device: "COR" and 10 letters or digits, its keys
  // signed by the self-signing key, two thirds of its one-time keys out.
  const auto firstId = dehydratedId();
  ASSERT_EQ(firstId.size(), 13u);
  EXPECT_TRUE(firstId.starts_with("COR"));
  EXPECT_TRUE(std::all_of(firstId.begin(), firstId.end(), [](unsigned char c) { return std::isalnum(c); }));
  const auto device = dehydrated.device(aliceUser.id);
  EXPECT_EQ(device.at("device_data").at("algorithm"), kDehydratedDeviceAlgorithm);
  EXPECT_EQ(dehydrated.uploads.at(0).at("initial_device_display_name"), "Dehydrated Device");
  const auto selfSigning = keys.crossSigningKey(aliceUser.id, "self_signing");
  ASSERT_TRUE(selfSigning.is_object());
  // The id under "keys" is also the name a signature made by that key is filed under, so it can be
  // looked up in the device's signatures here and in the replacement's at the end.
  const auto selfSigningId = selfSigning.at("keys").begin().key();
  const auto deviceKeys = keys.deviceKeys(aliceUser.id, firstId);
  ASSERT_TRUE(deviceKeys.is_object());
  EXPECT_TRUE(deviceKeys.at("signatures").at(aliceUser.id).contains(selfSigningId));
  // The limit is asked of the Olm library instead of being written down. The division is on whole
  // numbers: a limit of 100 gives 200 / 3 = 66 keys.
  const auto max = *first.encryption().olmManager().maxNumberOfOneTimeKeys();
  EXPECT_EQ(keys.oneTimeKeyCount(aliceUser.id, firstId), 2 * max / 3);
  EXPECT_EQ(keys.fallbackKeys(aliceUser.id, firstId).size(), 1u);
  // The key is in secret storage.
  auto opened = first.encryption().ssss().open();
  runUntilComplete(opened.unlock({.recoveryKey = recoveryKey, .postUnlock = false}));
  // The secret is stored as unpadded base64 text, so its length only means something after
  // decoding.
  EXPECT_EQ(matrix::base64decodeUnpadded(runUntilComplete(opened.getStored(kDehydratedDeviceSecret))).size(),
            matrix::encryption::kDehydrationKeyBytes);

  // Nobody is online when Bob writes.
  first.close();
  bobSends("while you were away");
  EXPECT_FALSE(toDevice.eventsFor(aliceUser.id, firstId).empty()) << "Bob sent the dehydrated device the key";

  // This login was not there when the message was sent, so it can only read it with the room key
  // that the dehydrated device received.
  auto& second = newAliceDevice();
  restore(second, recoveryKey);
  // The first request carries no next_batch, recorded as null. The one waiting event then makes
  // the token "1", and the page asked for with it is empty, which ends the reading.
  EXPECT_EQ(dehydrated.eventRequests, (std::vector<json>{json(), "1"})) << "a page, then the empty one";
  EXPECT_EQ(lastBody(second), "while you were away");
  // Its Olm session with Bob stayed with the dehydrated device.
  EXPECT_EQ(runUntilComplete(second.client->encryptionStorage().getOlmSessions(bob.identityKey())).size(), 0u);
  // Backed up, and a fresh device in place of the used one.
  const auto version = backup.currentVersion(aliceUser.id);
  ASSERT_TRUE(version);
  // The rehydrated room key must reach the online backup too, filed under this room.
  EXPECT_EQ(backup.sessions(aliceUser.id, *version).count(room.id), 1u);
  ASSERT_EQ(dehydrated.uploads.size(), 2u);
  EXPECT_NE(dehydratedId(), firstId);
  EXPECT_TRUE(keys.deviceKeys(aliceUser.id, firstId).is_null()) << "the used device is gone";
  // The replacement is signed by the same self-signing key as the first device, so the restore
  // kept the account's identity and did not make a new one.
  EXPECT_TRUE(keys.deviceKeys(aliceUser.id, dehydratedId())
                  .at("signatures")
                  .at(aliceUser.id)
                  .contains(selfSigningId));
}

TEST_F(ClientDehydratedDeviceTest, AServerWithoutDehydratedDevicesIsSkippedAndNothingChanges) {
  // Switched off before the set-up runs, so that its very first request already meets a server
  // without the feature.
  dehydrated.supported = false;
  LogCapture logs;
  auto& device = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  EXPECT_TRUE(contains(logs.titles(matrix::Level::info), "Dehydrated devices unsupported, skipping."));
  EXPECT_TRUE(dehydrated.uploads.empty());
  auto opened = device.encryption().ssss().open();
  runUntilComplete(opened.unlock({.recoveryKey = recoveryKey, .postUnlock = false}));
  EXPECT_THROW(runUntilComplete(opened.getStored(kDehydratedDeviceSecret)), std::exception)
      << "no dehydration key was made";
  // Separates the deliberate skip from a failure that was caught and logged: both leave no upload
  // behind, but only the second gives this warning.
  EXPECT_FALSE(contains(logs.titles(matrix::Level::warning), "Exception while handling dehydrated devices"));
}

TEST_F(ClientDehydratedDeviceTest, EveryPageIsReadUntilAnEmptyOneAndOnlyRoomKeysAreKept) {
  auto& first = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*first.client));
  first.close();
  // 250 messages nobody can read and a room key in the clear, then the
  // real one: it lies on the third page of 100.
  sendUnreadable(250);
  // Bob's session sends this as plain m.room_key, not inside an Olm message. Its session id "x" is
  // what the last check looks for in the store.
  toDevice.send(bob.session, "m.room_key",
                {{aliceUser.id,
                  {{dehydratedId(),
                    {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", room.id}, {"session_id", "x"},
                     {"session_key", "y"}}}}}});
  // One from Bob's own device that does not decrypt: a dehydrated device
  // cannot send, so it starts no session restore with him.
  const auto id = dehydratedId();
  // An Olm ciphertext is keyed by the recipient's curve25519 key. With the dehydrated device's
  // real key the message counts as addressed to it, and fails only in decryption.
  const auto dehydratedKey = keys.deviceKeys(aliceUser.id, id).at("keys").at("curve25519:" + id);
  // Type 1 is an ordinary Olm message, not a pre-key one, so it cannot open a session by itself.
  toDevice.send(bob.session, "m.room.encrypted",
                {{aliceUser.id,
                  {{id,
                    {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                     {"sender_key", bob.identityKey()},
                     {"ciphertext", {{dehydratedKey, {{"type", 1}, {"body", "AAAA"}}}}}}}}}});
  bobSends("on the third page");

  LogCapture logs;
  auto& second = newAliceDevice();
  restore(second, recoveryKey);
  EXPECT_TRUE(logs.titles(matrix::Level::error).empty()) << ::testing::PrintToString(logs.titles(matrix::Level::error));
  // 250 unreadable messages, the clear key, Bob's broken message and the real room key make 253
  // events: pages of 100, 100 and 53. The request with "253" gets the empty page that ends the
  // loop.
  EXPECT_EQ(dehydrated.eventRequests, (std::vector<json>{json(), "100", "200", "253"}));
  EXPECT_EQ(lastBody(second), "on the third page");
  EXPECT_EQ(runUntilComplete(second.client->encryptionStorage().getInboundGroupSession("x")), std::nullopt)
      << "a room key that came in the clear";
}

TEST_F(ClientDehydratedDeviceTest, AFailurePartWayStoresNoRoomKeyAndKeepsTheDeviceForTheNextTry) {
  auto& first = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*first.client));
  first.close();
  const auto id = dehydratedId();
  // Must come before the unreadable message: the handler below hands out only the first waiting
  // event, and that has to be the room key.
  bobSends("kept for later");
  sendUnreadable(1);
  // The first page holds the room key; the second fails; a later try reads
  // everything.
  int calls = 0;
  // Takes the place of the fake's paging for this device. A request without next_batch gets the
  // room key, one with it gets an empty page, and the second call overall fails whatever it asks
  // for.
  hs.on("POST", kPath + "/" + id + "/events").replyWith([&](const RecordedRequest& request) {
    ++calls;
    if (calls == 2) return StatefulHomeserver::error(500, "M_UNKNOWN", "Try again");
    const auto all = toDevice.eventsFor(aliceUser.id, id);
    const bool more = request.bodyText().find("next_batch") == std::string::npos;
    const auto events = more ? json(std::vector<json>{all.front()}) : json::array();
    return Answer::json(200, {{"events", events}, {"next_batch", "1"}});
  });
  LogCapture logs;
  auto& second = newAliceDevice();
  restore(second, recoveryKey);
  EXPECT_TRUE(contains(logs.titles(matrix::Level::warning), "Exception while handling dehydrated devices: "));
  // The key had already been handed out on page one, so an unreadable message here shows that
  // nothing is stored until the reading has come to its end.
  EXPECT_EQ(lastBody(second), "(m.room.encrypted)") << "no room key of the first page";
  EXPECT_EQ(dehydrated.uploads.size(), 1u) << "not replaced";
  EXPECT_EQ(dehydratedId(), id);

  setUpAgain(second, recoveryKey);
  // Two calls from the restore (a page, then the error) and two from this run (the same page
  // again, then the empty one). The second run starts from the beginning, not from the last token.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(lastBody(second), "kept for later");
  EXPECT_EQ(dehydrated.uploads.size(), 2u);
}

TEST_F(ClientDehydratedDeviceTest, AStoredDeviceWhoseKeyCannotBeReadIsLeftAsItIs) {
  auto& device = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  const auto id = dehydratedId();
  // Empties only the dehydration secret. The recovery key still unlocks secret storage, so the run
  // gets as far as reading that secret and fails there.
  hs.setAccountData(aliceUser, kDehydratedDeviceSecret, json::object());
  // The change was made on the server. The set-up must not start until the device's sync loop has
  // brought it in, or the client would still hold the old secret.
  runUntil([&] {
    const auto found = device.client->accountData.find(kDehydratedDeviceSecret);
    return found != device.client->accountData.end() && found->second.content.empty();
  });
  LogCapture logs;
  setUpAgain(device, recoveryKey);
  EXPECT_TRUE(contains(logs.titles(matrix::Level::warning), "Exception while handling dehydrated devices: "));
  // No upload means no replacement: the stored device stays, along with whatever was sent to it.
  EXPECT_EQ(dehydrated.uploads.size(), 1u);
  EXPECT_EQ(dehydratedId(), id);
  EXPECT_TRUE(dehydrated.eventRequests.empty());
}

TEST_F(ClientDehydratedDeviceTest, AClientWithoutTheOptionKeepsNone) {
  // Built by hand because newAliceDevice always turns the option on. It still goes into devices,
  // so the destructor closes it.
  devices.push_back(std::make_unique<TestDevice>(hs, aliceUser, dir, "plain"));
  auto& device = *devices.back();
  device.init();
  device.answerAuthWith("a");
  device.client->setBackgroundSync(true);
  runUntilComplete(matrix::initCryptoIdentity(*device.client));
  EXPECT_TRUE(dehydrated.uploads.empty());
  EXPECT_TRUE(dehydrated.device(aliceUser.id).is_null());
}

TEST_F(ClientDehydratedDeviceTest, APageWithEventsButNoNextBatchEndsTheReading) {
  auto& first = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*first.client));
  const auto firstId = dehydratedId();
  // One event and no next_batch. expectCalls(1) is the real check: a reader that asked for another
  // page without a token would call twice.
  hs.on("POST", kPath + "/" + firstId + "/events")
      .reply(200, json{{"events", {{{"type", "m.room.encrypted"}, {"sender", bobUser.id}, {"content", json::object()}}}}})
      .expectCalls(1);
  // Here the login that made the device rehydrates it itself; no second login is needed for a
  // replacement.
  setUpAgain(first, recoveryKey);
  EXPECT_EQ(dehydrated.uploads.size(), 2u) << "replaced all the same";
  EXPECT_NE(dehydratedId(), firstId);
}

// A device that cannot be used is replaced, or (an algorithm we do not
// know) left alone.
TEST_F(ClientDehydratedDeviceTest, ADeviceThatCannotBeUsedIsReplacedOrLeftAlone) {
  auto& device = newAliceDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  auto opened = device.encryption().ssss().open();
  runUntilComplete(opened.unlock({.recoveryKey = recoveryKey, .postUnlock = false}));
  const auto keyText = runUntilComplete(opened.getStored(kDehydratedDeviceSecret));
  // A well-formed account pickled with the right dehydration key. It opens without trouble, but
  // its keys are not those of the device the server names, which is the mismatch two of the cases
  // need.
  const auto otherAccount = matrix::olm::Account::create().pickle(matrix::encryption::toPickleKey(keyText));
  // The device data of the current algorithm with these fields.
  const auto data = [](json fields) {
    fields["algorithm"] = kDehydratedDeviceAlgorithm;
    return fields;
  };
  // One answer of the server to the device request, and what the set-up must make of it. An empty
  // warning means that the log is not checked.
  struct Case {
    std::string name;
    json deviceData;  // null: none
    bool replaced;
    std::string warning;  // "{}" stands for the device id
    std::string deviceId = "";  // empty: the one the server holds
  };
  // The cases run in turn on one login, and each replacement is a real upload. Four of the seven
  // replace, so the count climbs from 1 to 5. A pickle that does not read is unlike the other bad
  // data: it ends in the exception path and the device is kept.
  const std::vector<Case> cases{
      {"the older algorithm", {{"algorithm", "com.corvane.dehydrated_device.raw_olm_account"}}, true, ""},
      {"an algorithm nobody knows", {{"algorithm", "x"}}, false, ""},
      {"no device data", json(), false, ""},
      {"a device not in the own list", data({{"device", otherAccount}}), true,
       "Dehydrated device {} is unknown or unverified, replacing it", "CORnotinlist"},
      {"no pickle", data(json::object()), true, "Dehydrated device {} is invalid, replacing it"},
      {"another account's pickle", data({{"device", otherAccount}}), true, "Invalid dehydrated device {}, replacing it"},
      {"a pickle that does not read", data({{"device", "garbage"}}), false,
       "Exception while handling dehydrated devices: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since uploads pile up over the loop and only the difference
    // counts.
    const auto uploads = dehydrated.uploads.size();
    // Read inside the loop because a replacement in the case before has changed the id.
    // dehydratedId() asks the fake itself, so the canned GET answer does not affect it.
    const auto id = c.deviceId.empty() ? dehydratedId() : c.deviceId;
    json answer = {{"device_id", id}};
    // The field is left out altogether for null, so that case tests a missing device_data and not
    // a null one.
    if (!c.deviceData.is_null()) answer["device_data"] = c.deviceData;
    hs.on("GET", kPath).reply(200, answer).expectCalls(1);
    // With the signature the last replacement added.
    runUntilComplete(device.client->updateUserDeviceKeys({aliceUser.id}));
    // A new capture for each case, so that a warning from an earlier one cannot satisfy this
    // check.
    LogCapture logs;
    setUpAgain(device, recoveryKey);
    EXPECT_EQ(dehydrated.uploads.size(), uploads + (c.replaced ? 1 : 0));
    auto warning = c.warning;
    // Puts the id into the expected text, for example "Dehydrated device CORnotinlist is unknown
    // or unverified, replacing it".
    if (const auto at = warning.find("{}"); at != std::string::npos) warning.replace(at, 2, id);
    if (!warning.empty()) {
      EXPECT_TRUE(contains(logs.titles(matrix::Level::warning), warning)) << ::testing::PrintToString(logs.titles(matrix::Level::warning));
    }
    // Holds after each case, replaced or not: the device is judged before any of its events are
    // asked for.
    EXPECT_TRUE(dehydrated.eventRequests.empty()) << "no events read";
  }
}

}  // namespace
}  // namespace tandrel::testing
