// Megolm rooms between devices in memory: each device has its own store and
// encryption, and a room key reaches the others' key managers as a delivered
// m.room_key would.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/decrypt_exception.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/direct_encryption_transport.hpp"
#include "tests/support/memory_device_keys.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix::encryption {
namespace {

using nlohmann::json;
using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::testing::DirectTransport;
using tandrel::testing::KeyDirectory;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

// Runs whole devices against each other in one process and checks who can read which message.
// Network holds what they share: the key directory, the rooms with their members, and a pointer to
// each live Device. A Device has its own store file, account and key manager. Encrypting for a
// room leads the key manager to Delivery, which lists the room's devices and puts the room key
// straight into the recipients' key managers; sent() then wraps the content as an event for
// another device to decrypt. Membership is read from Rooms, so a test changes it there and sees
// the effect at the next message.
constexpr const char* kRoom = "!room:x.org";
constexpr const char* kOtherRoom = "!other:x.org";

// The rooms as the server has them: shared by every device.
class Rooms : public EncryptionRoomSource {
 public:
  // A room made without settings has only the algorithm, so the default rotation limits apply to
  // it.
  struct Room {
    json encryption = {{"algorithm", kMegolmAlgorithm}};
    std::set<std::string> members;
  };

  std::optional<std::string> encryptionAlgorithm(const std::string& roomId) const override {
    const auto found = rooms.find(roomId);
    // No value means the room is not encrypted and its messages go out as they are; an empty
    // string means encryption without a named algorithm. The two must stay apart.
    if (found == rooms.end()) return std::nullopt;
    return found->second.encryption.value("algorithm", "");
  }
  std::vector<std::string> encryptedRoomIds() const override {
    std::vector<std::string> ids;
    for (const auto& [id, room] : rooms) ids.push_back(id);
    return ids;
  }
  // The flag is ignored: a room here has one set of members, with no difference between joined and
  // invited ones.
  std::vector<std::string> memberIds(const std::string& roomId, bool) const override {
    const auto found = rooms.find(roomId);
    if (found == rooms.end()) return {};
    return {found->second.members.begin(), found->second.members.end()};
  }
  std::optional<json> stateContent(const std::string& roomId, const std::string& type,
                                   const std::string&) const override {
    const auto found = rooms.find(roomId);
    if (found == rooms.end() || type != "m.room.encryption") return std::nullopt;
    return found->second.encryption;
  }
  std::optional<LastEvent> lastEvent(const std::string&) const override { return std::nullopt; }
  // Room id and memberships are taken by value because a coroutine may go on after the caller's
  // arguments are gone. The memberships do not change the answer, since memberIds() ignores the
  // flag made from them.
  tandrel::async::Future<std::vector<std::string>> requestMemberIds(
      std::string roomId, std::vector<matrix::Membership> memberships) const override {
    co_return memberIds(roomId, std::find(memberships.begin(), memberships.end(), matrix::Membership::invite) !=
                                    memberships.end());
  }

  std::map<std::string, Room> rooms;
};

// The owner that device keys are read with. Its policy shares with all devices, so the unverified
// ones in these tests still get room keys and blocking is what keeps one out.
class ShareWithAll : public DeviceKeysOwner {
 public:
  std::optional<std::string> ownUserId() const override { return std::nullopt; }
  bool encryptionEnabled() const override { return true; }
  ShareKeysWith keySharingPolicy() const override { return ShareKeysWith::all; }
  const DeviceKeysList* deviceKeysListOf(const std::string&) const override { return nullptr; }
  Future<void> storeDeviceKeysList(const DeviceKeysList&) override { co_return; }
};

// Declared ahead because Network and Delivery refer to devices before the class is complete. The
// Delivery methods that look inside a Device are therefore defined below it.
class Device;

// Every device by user and device id.
struct Network {
  KeyDirectory directory;
  Rooms rooms;
  ShareWithAll owner;
  // Pointers without ownership: the Device constructor enters itself and its destructor takes the
  // entry out, so the Network has to outlive its devices.
  std::map<std::string, std::map<std::string, Device*>> devices;
};

// Room keys as to-device messages that arrive at once.
class Delivery : public RoomKeyDelivery {
 public:
  // Keeps references and reads nothing through them: Device passes *this here while it is still
  // being constructed.
  Delivery(Network& network, Device& self) : network_(network), self_(self) {}

  Future<std::vector<DeviceKeys>> roomDevices(std::string roomId) override;
  Future<void> sendToDevicesEncrypted(std::vector<DeviceKeys> devices, std::string type,
                                      json content) override;

  struct Share {
    std::string sessionId;
    std::set<std::string> recipients;  // "user|device"
  };
  // One entry for each send that ran to its end, also when nobody was left to receive it. A
  // refused or stopped send adds none.
  std::vector<Share> shares;
  // Makes a send throw before a recipient has got the key.
  bool refuse = false;
  // While set, a send waits for this completer, which lets a test stop or overlap encryptions in
  // the middle of sharing.
  std::optional<Completer<void>> hold;
  std::set<std::string> blocked;  // device ids left out of room keys

 private:
  Network& network_;
  Device& self_;
};

class Device {
 public:
  // Members are initialised in the order of their declaration, not of this list. transport and
  // path_ are declared before userId and deviceId, so they read the parameters before these are
  // moved from; declaring the ids first would leave them with emptied strings.
  Device(Network& network, const TempDir& dir, std::string userId, std::string deviceId)
      : network(network),
        transport(network.directory, userId, deviceId),
        delivery(network, *this),
        path_(dir.file(deviceId + ".sqlite")),
        userId(std::move(userId)),
        deviceId(std::move(deviceId)) {
    // this-> is needed: the parameters of the same name have been moved from by now.
    network.devices[this->userId][this->deviceId] = this;
    open();
    // There is no pickled account to hand in yet; restart() passes the one it saved.
    runUntilComplete(encryption->init(std::nullopt));
  }
  ~Device() {
    // Closes before leaving the network, while the members that encryption refers to still exist.
    close();
    network.devices[userId].erase(deviceId);
  }

  // Opens the same file each time, so sessions stored earlier are found again. The delivery is set
  // anew because each Encryption comes with its own key manager.
  void open() {
    store = runUntilComplete(MatrixSdkDatabase::init("account", SqliteDatabase::open(path_)));
    encryption = std::make_shared<Encryption>(transport, network.rooms, deviceKeys, store);
    encryption->keyManager().setRoomKeyDelivery(&delivery);
  }
  // Encryption is let go first because it works on the store. The check on store makes a second
  // call harmless.
  void close() {
    encryption.reset();
    if (store) runUntilComplete(store->close());
    store.reset();
  }
  void restart() {
    // Must be read before close() drops the encryption. The identity keys have to stay the same,
    // or the device would come back as a stranger to the others.
    const auto account = encryption->pickledOlmAccount();
    close();
    open();
    runUntilComplete(encryption->init(account));
  }

  KeyManager& keys() { return encryption->keyManager(); }
  // Dereferences an optional, so the encryption must have been initialised.
  std::string curve25519() const { return *encryption->identityKey(); }

  json encrypt(const std::string& roomId, json content, const std::string& type = "m.room.message") {
    return runUntilComplete(encryption->encryptGroupMessagePayload(roomId, std::move(content), type));
  }
  // The event the server would hand out for an encrypted content.
  MatrixEvent sent(const std::string& roomId, json content, const std::string& eventId,
                   std::int64_t ts = 1000) {
    // Event id and timestamp together identify an event in the replay check. Equal arguments thus
    // stand for the same event seen again, and a change in either for a replay.
    return MatrixEvent("m.room.encrypted", std::move(content), userId, eventId,
                       timestampFromMilliseconds(ts), std::nullopt, roomId);
  }
  MatrixEvent decrypt(const std::string& roomId, const MatrixEvent& event) {
    return runUntilComplete(encryption->decryptRoomEventLoaded(roomId, event));
  }
  // Gives an empty string when there is no session or only an invalid one, so the result can be
  // compared without a null check.
  std::string outboundSessionId(const std::string& roomId) {
    const auto* session = keys().getOutboundGroupSession(roomId);
    return session && session->isValid() ? session->outboundGroupSession->id() : "";
  }

  Network& network;
  DirectTransport transport;
  tandrel::testing::MemoryDeviceKeys deviceKeys;
  Delivery delivery;

 private:
  std::string path_;

 public:
  std::string userId;
  std::string deviceId;
  std::shared_ptr<MatrixSdkDatabase> store;
  std::shared_ptr<Encryption> encryption;
};

Future<std::vector<DeviceKeys>> Delivery::roomDevices(std::string roomId) {
  std::vector<DeviceKeys> devices;
  for (const auto& member : network_.rooms.memberIds(roomId, true)) {
    // A member without devices gets an empty entry from operator[] and adds nothing to the list.
    for (const auto& [deviceId, device] : network_.directory.devices[member]) {
      auto keys = DeviceKeys::fromMatrixDeviceKeys(record::read<MatrixDeviceKeys>(device.deviceKeys),
                                                   network_.owner);
      // A blocked device stays in the list and is only flagged, so the key manager can see that it
      // was excluded and rotate the session.
      if (blocked.contains(deviceId)) keys.blockedFlag = true;
      devices.push_back(std::move(keys));
    }
  }
  co_return devices;
}

Future<void> Delivery::sendToDevicesEncrypted(std::vector<DeviceKeys> devices, std::string type,
                                              json content) {
  EXPECT_EQ(type, "m.room_key");
  if (hold) {
    // The future is kept in a local of the coroutine, so it lives for as long as the wait does.
    auto held = hold->future();
    co_await held;
  }
  if (refuse) throw std::runtime_error("The to-device send failed");
  Share share{content.at("session_id").get<std::string>(), {}};
  for (const auto& device : devices) {
    // Leaves out blocked devices and the sending device itself, which holds its own inbound copy.
    // Other devices of the same user would still be served.
    if (!device.encryptToDevice() ||
        (device.userId == self_.userId && *device.deviceId() == self_.deviceId)) {
      continue;
    }
    share.recipients.insert(device.userId + "|" + *device.deviceId());
    auto* recipient = network_.devices[device.userId][*device.deviceId()];
    // The directory can name a device with no live Device behind it; operator[] then gives null.
    // It counts as a recipient, but there is no key manager to hand the key to.
    if (!recipient) continue;
    KeyManager::InboundOptions options;
    // The claimed fingerprint and the sender's curve25519 key come from the sending device and not
    // from the content, as they would with an Olm message.
    options.senderClaimedKeys = {{"ed25519", *self_.encryption->fingerprintKey()}};
    co_await recipient->keys().setInboundGroupSession(content.at("room_id"), content.at("session_id"),
                                                      self_.curve25519(), content, options);
  }
  // Recorded after the loop, so a share appears only once its live recipients have taken the key
  // in.
  shares.push_back(std::move(share));
}

class MegolmTest : public ::testing::Test {
 protected:
  void SetUp() override { olm::initOlmLibrary(); }

  // Replaces the members of an existing room or makes a new one. A null encryption keeps the
  // settings already there.
  void room(const std::string& id, std::set<std::string> members, json encryption = nullptr) {
    auto& room = network.rooms.rooms[id];
    room.members = std::move(members);
    if (!encryption.is_null()) room.encryption = std::move(encryption);
  }

  // Replaces the time source, so session ages move only when a test advances the clock. The
  // devices are locals of the test bodies and are gone before these fixture members are destroyed.
  tandrel::async::ScopedFakeClock clock;
  TempDir dir;
  Network network;
};

const json kHello = {{"msgtype", "m.text"}, {"body", "Hello"}};

TEST_F(MegolmTest, AnotherMembersDeviceReadsTheMessageAndTheRelationStaysOutside) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org", "@bob:x.org"});

  auto reply = kHello;
  reply["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$first"}}}};
  const auto encrypted = alice.encrypt(kRoom, reply);
  EXPECT_EQ(encrypted.at("algorithm"), kMegolmAlgorithm);
  EXPECT_EQ(encrypted.at("device_id"), "ALICE");
  EXPECT_EQ(encrypted.at("sender_key"), alice.curve25519());
  EXPECT_EQ(encrypted.at("session_id"), alice.outboundSessionId(kRoom));
  // The relation is copied out in the clear next to the ciphertext, where it can be read without
  // the key.
  EXPECT_EQ(encrypted.at("m.relates_to"), reply.at("m.relates_to"));
  EXPECT_EQ(encrypted.at("ciphertext").get<std::string>().find("Hello"), std::string::npos);

  // A relation swapped on the way is the one the event carries.
  auto event = alice.sent(kRoom, encrypted, "$reply");
  event.content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$outside"}}}};
  const auto plain = bob.decrypt(kRoom, event);
  EXPECT_EQ(plain.type, "m.room.message");
  EXPECT_EQ(plain.content.at("body"), "Hello");
  EXPECT_EQ(plain.content.at("m.relates_to").at("m.in_reply_to").at("event_id"), "$outside");
  EXPECT_EQ(plain.eventId, "$reply");
  EXPECT_EQ(plain.senderId, "@alice:x.org");

  // The sender reads its own message too.
  EXPECT_EQ(alice.decrypt(kRoom, alice.sent(kRoom, encrypted, "$reply")).content.at("body"), "Hello");
  ASSERT_EQ(alice.delivery.shares.size(), 1u);
  // Alice is not among the recipients although she has just read her own message: that works
  // through the inbound copy her key manager keeps.
  EXPECT_EQ(alice.delivery.shares[0].recipients, std::set<std::string>{"@bob:x.org|BOB"});
}

TEST_F(MegolmTest, WhatGoesOutInTheClear) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  room(kRoom, {"@alice:x.org"});
  const json reaction = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$e"}, {"key", "+"}}}};
  // The reaction comes back unchanged, relation and all, and no session is made for it.
  EXPECT_EQ(alice.encrypt(kRoom, reaction, "m.reaction"), reaction);
  // The room is not in Rooms at this point, so it has no algorithm and the content passes through.
  EXPECT_EQ(alice.encrypt(kOtherRoom, kHello), kHello) << "a room that is not encrypted";
  EXPECT_TRUE(alice.encrypt(kRoom, json::object()).contains("ciphertext")) << "empty content is encrypted";

  room(kOtherRoom, {"@alice:x.org"}, {{"algorithm", "m.unknown"}});
  // An encrypted room with an algorithm that is not supported must fail; falling back to clear
  // text would expose the message.
  EXPECT_THROW(alice.encrypt(kOtherRoom, kHello), std::runtime_error);
  // The empty content made the one share. The reaction, the unencrypted room and the failed
  // attempt asked for no key.
  EXPECT_TRUE(alice.delivery.shares.size() == 1u);
}

TEST_F(MegolmTest, AReplayedIndexIsFinalAndTheSameEventTwiceIsNot) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org", "@bob:x.org"});
  const auto encrypted = alice.encrypt(kRoom, kHello);
  const auto sessionId = encrypted.at("session_id").get<std::string>();

  EXPECT_EQ(bob.decrypt(kRoom, alice.sent(kRoom, encrypted, "$one", 1000)).type, "m.room.message");
  EXPECT_EQ(bob.decrypt(kRoom, alice.sent(kRoom, encrypted, "$one", 1000)).type, "m.room.message");
  // Lets work that goes on after the decryption finish, so the row read next has the index in it.
  pumpEventQueue();
  const auto row = runUntilComplete(bob.keys().storage().getInboundGroupSession(sessionId));
  // The message index is the key, and event id with timestamp the value: the first message has
  // index 0 and came as $one at 1000, hence "key-0" and "$one|1000".
  EXPECT_EQ(json::parse(row->indexes), json({{"key-0", "$one|1000"}}));

  // The first pair changes only the id, the second only the timestamp. Either is enough to make a
  // used index a replay.
  for (const auto& [eventId, ts] : std::vector<std::pair<std::string, std::int64_t>>{{"$two", 1000}, {"$one", 2000}}) {
    SCOPED_TRACE(eventId);
    const auto replayed = bob.decrypt(kRoom, alice.sent(kRoom, encrypted, eventId, ts));
    EXPECT_EQ(replayed.type, "m.room.encrypted");
    // The exact comparison also shows that can_request_session is absent: another copy of the key
    // would not help, so the failure is final.
    EXPECT_EQ(replayed.content,
              json({{"msgtype", "m.bad.encrypted"}, {"body", DecryptException::kChannelCorrupted}}));
  }
}

TEST_F(MegolmTest, AMissingSessionIsRetryableAndTheSameEventDecryptsOnceItArrives) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  // Bob is not a member when Alice encrypts, so the share passes him by.
  room(kRoom, {"@alice:x.org"});
  auto content = kHello;
  content["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", "$root"}};
  const auto encrypted = alice.encrypt(kRoom, content);
  const auto event = alice.sent(kRoom, encrypted, "$e");

  const auto missing = bob.decrypt(kRoom, event);
  EXPECT_EQ(missing.type, "m.room.encrypted");
  EXPECT_EQ(missing.content.at("msgtype"), "m.bad.encrypted");
  EXPECT_EQ(missing.content.at("can_request_session"), true);
  EXPECT_EQ(missing.content.at("body"), DecryptException::kUnknownSession);
  // The retryable form keeps what a later attempt needs, ciphertext and session id above all, and
  // the relation too.
  for (const char* key : {"algorithm", "ciphertext", "session_id", "sender_key", "m.relates_to"}) {
    EXPECT_EQ(missing.content.at(key), encrypted.at(key)) << key;
  }

  // Alice's session reaches Bob later (a forward, say).
  const auto session = alice.keys().getInboundGroupSession(kRoom, encrypted.at("session_id"));
  ASSERT_NE(session, nullptr);
  KeyManager::InboundOptions forwarded;
  forwarded.forwarded = true;
  auto key = session->content;
  // A forwarded key comes in the export format, so the original session_key is replaced by an
  // export from the first index Alice knows.
  key["session_key"] = session->inboundGroupSession->exportAtFirstKnownIndex();
  runUntilComplete(bob.keys().setInboundGroupSession(kRoom, encrypted.at("session_id"), alice.curve25519(),
                                                     key, forwarded));
  EXPECT_EQ(bob.decrypt(kRoom, event).content.at("body"), "Hello");
  EXPECT_EQ(bob.decrypt(kRoom, missing).content.at("body"), "Hello") << "the retryable form itself";
}

TEST_F(MegolmTest, NothingUndecryptableByItsFormIsAskedFor) {
  Device bob(network, dir, "@bob:x.org", "BOB");
  const json olmCiphertext = {{"algorithm", "m.olm.v1.curve25519-aes-sha2"}, {"ciphertext", json::object()}};
  MatrixEvent olm("m.room.encrypted", olmCiphertext, "@eve:x.org", "$olm", timestampFromMilliseconds(1));
  // An Olm event in a room is handed back untouched, neither marked as bad nor open to a request.
  EXPECT_EQ(bob.decrypt(kRoom, olm), olm);
  MatrixEvent redacted("m.room.encrypted", json::object(), "@eve:x.org", "$r", timestampFromMilliseconds(1),
                       std::nullopt, kRoom, json{{"redacted_because", json::object()}});
  // A redacted event has lost its ciphertext, so there is nothing to decrypt and no session to ask
  // for.
  EXPECT_EQ(bob.decrypt(kRoom, redacted), redacted);

  struct Case {
    json content;
    std::string body;
  };
  // Without a known algorithm or without a session id no key can be named, so the result lacks
  // can_request_session.
  const Case finals[] = {
      {{{"algorithm", "m.other"}, {"ciphertext", "x"}, {"session_id", "s"}}, DecryptException::kUnknownAlgorithm},
      {{{"algorithm", kMegolmAlgorithm}, {"ciphertext", "x"}}, DecryptException::kUnknownSession},
  };
  for (const auto& c : finals) {
    SCOPED_TRACE(c.content.dump());
    const auto result = bob.decrypt(kRoom, MatrixEvent("m.room.encrypted", c.content, "@eve:x.org", "$f",
                                                       timestampFromMilliseconds(1)));
    EXPECT_EQ(result.content, json({{"msgtype", "m.bad.encrypted"}, {"body", c.body}}));
  }
}

TEST_F(MegolmTest, PayloadSessionAndEventMustNameOneRoom) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org", "@bob:x.org"});
  room(kOtherRoom, {"@alice:x.org", "@bob:x.org"});

  // A session shared for the other room, whose payload claims this one.
  auto outbound = olm::OutboundGroupSession::create();
  const json key = {{"algorithm", kMegolmAlgorithm}, {"room_id", kOtherRoom},
                    {"session_id", outbound.id()}, {"session_key", outbound.sessionKey()}};
  runUntilComplete(bob.keys().setInboundGroupSession(kOtherRoom, outbound.id(), alice.curve25519(), key, {}));
  const auto payload = json{{"content", kHello}, {"type", "m.room.message"}, {"room_id", kRoom}}.dump();
  const json moved = {{"algorithm", kMegolmAlgorithm}, {"ciphertext", outbound.encrypt(payload)},
                      {"session_id", outbound.id()}, {"sender_key", alice.curve25519()}};
  // The session and the event agree on the other room; only the payload names this one, and that
  // alone makes it fail.
  const auto wrongPayload = bob.decrypt(kOtherRoom, alice.sent(kOtherRoom, moved, "$moved"));
  EXPECT_EQ(wrongPayload.content,
            json({{"msgtype", "m.bad.encrypted"}, {"body", DecryptException::kWrongRoom}}));

  // The stored session of the other room opens nothing here, also after a
  // restart that left it only in the store.
  bob.restart();
  // Now event and payload both name this room, so the room stored with the session is the one
  // thing left to object.
  const auto wrongSession = bob.decrypt(kRoom, alice.sent(kRoom, moved, "$moved"));
  EXPECT_EQ(wrongSession.content,
            json({{"msgtype", "m.bad.encrypted"}, {"body", DecryptException::kWrongRoom}}));

  // An event of another room handed in as this room's.
  const auto encrypted = alice.encrypt(kRoom, kHello);
  auto misplaced = alice.sent(kOtherRoom, encrypted, "$e");
  // Here session and payload agree with the room asked for, and the event's own room id is what
  // differs.
  EXPECT_EQ(bob.decrypt(kRoom, misplaced).content.at("body"), DecryptException::kWrongRoom);
}

TEST_F(MegolmTest, TheBetterCopyOfASessionWins) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org"});
  // Six messages take the indexes 0 to 5, the range from which the cases below export.
  for (int i = 0; i < 6; ++i) alice.encrypt(kRoom, kHello);
  const auto sessionId = alice.outboundSessionId(kRoom);
  const auto own = alice.keys().getInboundGroupSession(kRoom, sessionId);
  // Makes a copy of Alice's session that starts at the given index and claims the given chain. The
  // session id stays the same, so the copies compete for one place.
  const auto at = [&](std::uint32_t index, std::vector<std::string> chain) {
    auto content = own->content;
    content["session_key"] = own->inboundGroupSession->exportAt(index);
    content["forwarding_curve25519_key_chain"] = chain;
    return content;
  };
  struct Case {
    std::string name;
    std::uint32_t firstIndex;
    std::vector<std::string> firstChain;
    std::uint32_t secondIndex;
    std::vector<std::string> secondChain;
    std::uint32_t keptIndex;
    std::size_t keptChain;
  };
  // The lower first index decides, as it opens more messages; with equal indexes the shorter chain
  // does. In the third case both start at 2, so the one hop of the second copy beats the two of
  // the first.
  const Case cases[] = {
      {"a later start stays out", 0, {}, 5, {}, 0, 0},
      {"an earlier start replaces", 5, {}, 0, {}, 0, 0},
      {"a shorter chain replaces", 2, {"a", "b"}, 2, {"c"}, 2, 1},
      {"an equal one stays out", 2, {"a"}, 2, {"c"}, 2, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store file is named after the device id, so a new id gives each case an empty store.
    Device carol(network, dir, "@carol:x.org", "CAROL" + std::to_string(++n));
    KeyManager::InboundOptions forwarded;
    forwarded.forwarded = true;
    runUntilComplete(carol.keys().setInboundGroupSession(kRoom, sessionId, alice.curve25519(),
                                                         at(c.firstIndex, c.firstChain), forwarded));
    runUntilComplete(carol.keys().setInboundGroupSession(kRoom, sessionId, alice.curve25519(),
                                                         at(c.secondIndex, c.secondChain), forwarded));
    // The first pass reads the copy after the two calls, the second after a restart. Both must
    // agree, or a restart would bring back the copy that lost.
    for (int pass = 0; pass < 2; ++pass) {
      const auto held = runUntilComplete(carol.keys().loadInboundGroupSession(kRoom, sessionId));
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->firstKnownIndex(), c.keptIndex);
      EXPECT_EQ(held->forwardingCurve25519KeyChain().size(), c.keptChain);
      carol.restart();  // and the same from the store
    }
  }

  // A key under a session id that is not its own changes nothing.
  auto other = olm::OutboundGroupSession::create();
  auto forged = own->content;
  forged["session_key"] = other.sessionKey();
  runUntilComplete(bob.keys().setInboundGroupSession(kRoom, sessionId, alice.curve25519(), forged, {}));
  // The id follows from the key itself. A key that yields another id must not be stored under this
  // one, where it would take the place of the real session.
  EXPECT_EQ(runUntilComplete(bob.keys().loadInboundGroupSession(kRoom, sessionId)), nullptr);
}

TEST_F(MegolmTest, ARoomKeyStoredInATransactionIsSeenThereAndHeldOnlyOnceCommitted) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org"});
  const auto encrypted = alice.encrypt(kRoom, kHello);
  const auto sessionId = encrypted.at("session_id").get<std::string>();
  const auto key = alice.keys().getInboundGroupSession(kRoom, sessionId)->content;
  const auto event = alice.sent(kRoom, encrypted, "$e");

  // The refused round comes first because it must leave nothing behind; the committed round then
  // starts from the same empty state.
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "committed");
    std::optional<MatrixEvent> inside;
    Completer<void> gate;
    auto answer = bob.store->transaction([&]() -> Future<void> {
      co_await bob.keys().setInboundGroupSession(kRoom, sessionId, alice.curve25519(), key, {});
      // Runs inside the transaction, so it finds the key that the line above stored but nobody has
      // committed.
      inside = co_await bob.encryption->decryptRoomEventLoaded(kRoom, event);
      // Keeps the transaction open until the test completes the gate, so the checks outside run
      // between the write and its commit or rollback.
      auto open = gate.future();
      co_await open;
      if (refuse) throw std::runtime_error("refused");
    });
    // Waits for the decryption inside, not for the transaction, which cannot end before the gate
    // opens.
    tandrel::testing::runUntil([&] { return inside.has_value(); });
    // Work outside the answer does not see what it has not committed.
    EXPECT_EQ(bob.keys().getInboundGroupSession(kRoom, sessionId), nullptr);
    // The same event on the same device fails out here, while inside it has already been read.
    EXPECT_EQ(bob.decrypt(kRoom, event).content.at("msgtype"), "m.bad.encrypted");
    gate.complete();
    if (refuse) {
      EXPECT_THROW(runUntilComplete(answer), std::runtime_error);
    } else {
      runUntilComplete(answer);
    }
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->content.at("body"), "Hello");
    const bool held = bob.keys().getInboundGroupSession(kRoom, sessionId) != nullptr;
    const bool stored = runUntilComplete(bob.keys().storage().getInboundGroupSession(sessionId)).has_value();
    // Memory and store must go together. A session held after a rollback would vanish at the next
    // restart.
    EXPECT_EQ(held, !refuse);
    EXPECT_EQ(stored, !refuse);
  }
}

TEST_F(MegolmTest, SessionsRotateByCountAndAge) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  struct Case {
    std::string name;
    json settings;
    int messages;
    std::chrono::milliseconds age;
    bool rotates;
  };
  // Each case sends its messages, lets the age pass and sends one more; rotates tells whether that
  // last one starts a new session. After 99 messages the next is the 100th and still fits, after
  // 100 it is the 101st and does not. An age of exactly seven days is still within the limit, one
  // millisecond more is past it. The string "3" is not read as 3, so the fourth message keeps the
  // session.
  const Case cases[] = {
      {"the 100th message uses the session", json::object(), 99, {}, false},
      {"the 101st starts another", json::object(), 100, {}, true},
      {"a limit of 0 rotates every message", {{"rotation_period_msgs", 0}}, 1, {}, true},
      {"a limit that is no integer takes the default", {{"rotation_period_msgs", "3"}}, 3, {}, false},
      {"before its week", json::object(), 1, std::chrono::hours(24 * 7), false},
      {"after its week", json::object(), 1, std::chrono::hours(24 * 7) + std::chrono::milliseconds(1), true},
      {"after the room's period", {{"rotation_period_ms", 1000}}, 1, std::chrono::milliseconds(1001), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A room of its own for each case, so no outbound session is carried over from the one before.
    const auto roomId = "!r" + std::to_string(++n) + ":x.org";
    auto settings = c.settings;
    settings["algorithm"] = kMegolmAlgorithm;
    room(roomId, {"@alice:x.org"}, settings);
    std::string first;
    for (int i = 0; i < c.messages; ++i) {
      const auto sent = alice.encrypt(roomId, kHello);
      if (first.empty()) first = sent.at("session_id");
    }
    clock->advance(c.age);
    const auto next = alice.encrypt(roomId, kHello).at("session_id").get<std::string>();
    EXPECT_EQ(next != first, c.rotates);
  }
}

TEST_F(MegolmTest, ALeaveRotatesAJoinGetsTheCurrentIndexAndABlockedDeviceRotates) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  Device carol(network, dir, "@carol:x.org", "CAROL");
  room(kRoom, {"@alice:x.org", "@bob:x.org"});
  const auto first = alice.encrypt(kRoom, kHello);
  const auto early = alice.sent(kRoom, first, "$early");

  network.rooms.rooms[kRoom].members.insert("@carol:x.org");
  const auto second = alice.encrypt(kRoom, kHello);
  EXPECT_EQ(second.at("session_id"), first.at("session_id")) << "a join keeps the session";
  ASSERT_EQ(alice.delivery.shares.size(), 2u);
  // Only the newcomer is served; Bob has the key from the first share.
  EXPECT_EQ(alice.delivery.shares[1].recipients, std::set<std::string>{"@carol:x.org|CAROL"});
  EXPECT_EQ(carol.decrypt(kRoom, alice.sent(kRoom, second, "$late")).content.at("body"), "Hello");
  EXPECT_EQ(carol.decrypt(kRoom, early).content.at("msgtype"), "m.bad.encrypted") << "not before its join";
  const auto own = alice.keys().getInboundGroupSession(kRoom, first.at("session_id"));
  // One message was sent before Carol joined, so her copy starts at index 1 and $early, at index
  // 0, stays closed to her. Bob was there from the start and has 0.
  EXPECT_EQ(own->allowedAtIndex.at("@carol:x.org").at(carol.curve25519()), 1);
  EXPECT_EQ(own->allowedAtIndex.at("@bob:x.org").at(bob.curve25519()), 0);

  network.rooms.rooms[kRoom].members.erase("@bob:x.org");
  const auto third = alice.encrypt(kRoom, kHello);
  // Bob still holds the old key, so without a new session he could read what is sent after he
  // left.
  EXPECT_NE(third.at("session_id"), first.at("session_id")) << "a leave rotates";
  EXPECT_EQ(alice.delivery.shares.back().recipients, std::set<std::string>{"@carol:x.org|CAROL"});

  alice.delivery.blocked.insert("CAROL");
  const auto fourth = alice.encrypt(kRoom, kHello);
  EXPECT_NE(fourth.at("session_id"), third.at("session_id")) << "a newly excluded device rotates";
  // The send still takes place and is recorded, but the one device left to serve is the blocked
  // one.
  EXPECT_TRUE(alice.delivery.shares.back().recipients.empty());
}

TEST_F(MegolmTest, AFailedShareWithNewDevicesLeavesThemForTheNextMessage) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org"});
  const auto sessionId = alice.encrypt(kRoom, kHello).at("session_id");

  network.rooms.rooms[kRoom].members.insert("@bob:x.org");
  alice.delivery.refuse = true;
  const auto unserved = alice.encrypt(kRoom, kHello);
  // The failed share does not stop the message and does not discard the session.
  EXPECT_EQ(unserved.at("session_id"), sessionId);
  // Devices are noted only after a share that worked. Were Bob listed here, the next message would
  // take him as served and he would get no key.
  EXPECT_FALSE(alice.keys().getOutboundGroupSession(kRoom)->devices.contains("@bob:x.org"));

  alice.delivery.refuse = false;
  const auto served = alice.encrypt(kRoom, kHello);
  EXPECT_EQ(served.at("session_id"), sessionId);
  EXPECT_EQ(alice.delivery.shares.back().recipients, std::set<std::string>{"@bob:x.org|BOB"});
  EXPECT_EQ(bob.decrypt(kRoom, alice.sent(kRoom, served, "$served")).content.at("body"), "Hello");
}

TEST_F(MegolmTest, TwoConcurrentFirstMessagesMakeOneSession) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org", "@bob:x.org"});
  // Keeps the first share open, so the second message and the typing preparation start while the
  // session is still being set up.
  alice.delivery.hold.emplace();
  auto one = alice.encryption->encryptGroupMessagePayload(kRoom, kHello, "m.room.message");
  auto two = alice.encryption->encryptGroupMessagePayload(kRoom, kHello, "m.room.message");
  auto typing = alice.keys().prepareOutboundGroupSession(kRoom);
  pumpEventQueue();
  alice.delivery.hold->complete();
  const auto first = runUntilComplete(one);
  const auto second = runUntilComplete(two);
  runUntilComplete(typing);
  EXPECT_EQ(first.at("session_id"), second.at("session_id"));
  // All three calls wait for the same setup; one share for each would mean competing sessions in
  // the room.
  EXPECT_EQ(alice.delivery.shares.size(), 1u);
  // The content is the same, but each message takes an index of its own, so the ciphertexts
  // differ.
  EXPECT_NE(first.at("ciphertext"), second.at("ciphertext"));
  EXPECT_EQ(bob.decrypt(kRoom, alice.sent(kRoom, second, "$2")).content.at("body"), "Hello");
}

TEST_F(MegolmTest, AnEncryptionStoppedAtAnyPointNeverReusesAnIndex) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  Device bob(network, dir, "@bob:x.org", "BOB");
  room(kRoom, {"@alice:x.org"});
  alice.encrypt(kRoom, kHello);
  network.rooms.rooms[kRoom].members.insert("@bob:x.org");

  // Stopped while it shares with the new device.
  alice.delivery.hold.emplace();
  {
    // Leaving this block ends the scope and with it the attempt, which is still waiting in the
    // held send.
    tandrel::async::CancellationScope attempt;
    auto stopped = attempt.run([&] { return alice.encryption->encryptGroupMessagePayload(kRoom, kHello, "t"); });
    pumpEventQueue();
    stopped.ignoreErrors();
  }
  // Without this the next encryption would wait on a completer that nobody completes.
  alice.delivery.hold.reset();
  // The count is still that of the first message: the stopped attempt had not reached the
  // encryption and used no index.
  EXPECT_EQ(alice.keys().getOutboundGroupSession(kRoom)->sentMessages(), 1u);

  // The next one serves Bob and goes on at the next index.
  const auto next = alice.encrypt(kRoom, kHello);
  EXPECT_EQ(alice.keys().getOutboundGroupSession(kRoom)->sentMessages(), 2u);
  const auto plain = bob.decrypt(kRoom, alice.sent(kRoom, next, "$next"));
  EXPECT_EQ(plain.content.at("body"), "Hello");

  // After a restart the stored session goes on where it was.
  alice.restart();
  alice.encrypt(kRoom, kHello);
  // The count goes on from 2 and does not start over, so the stored session was current before the
  // restart. A stale one would encrypt twice at the same index.
  EXPECT_EQ(alice.keys().getOutboundGroupSession(kRoom)->sentMessages(), 3u);
}

TEST_F(MegolmTest, AFailingOwnSessionIsDiscarded) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  room(kRoom, {"@alice:x.org"});
  auto encrypted = alice.encrypt(kRoom, kHello);
  const auto sessionId = encrypted.at("session_id").get<std::string>();
  // Only the ciphertext is spoiled; the session id still names Alice's own current session.
  encrypted["ciphertext"] = "AwgAEhAbroken";
  EXPECT_EQ(alice.decrypt(kRoom, alice.sent(kRoom, encrypted, "$bad")).content.at("can_request_session"), true);
  // The discarding is not awaited by decrypt(), so the queue is run before looking for the
  // session.
  pumpEventQueue();
  EXPECT_EQ(alice.keys().getOutboundGroupSession(kRoom), nullptr);
  EXPECT_NE(alice.encrypt(kRoom, kHello).at("session_id"), sessionId);
}

TEST_F(MegolmTest, AStoredSessionOfAnOlderFormIsNotUsed) {
  Device alice(network, dir, "@alice:x.org", "ALICE");
  room(kRoom, {"@alice:x.org"});
  const auto sessionId = alice.encrypt(kRoom, kHello).at("session_id");
  auto row = *runUntilComplete(alice.keys().storage().getOutboundGroupSession(kRoom));
  // Pickle and creation time are written back unchanged, so the list of devices is the only
  // difference: a plain array of ids, from which it cannot be told whose devices they are.
  runUntilComplete(alice.keys().storage().storeOutboundGroupSession(kRoom, row.pickle, "[\"BOB\"]", row.creationTime));
  // Drops the session held in memory, so the next message has to go by the changed row; it finds
  // that unusable and starts a new session.
  alice.restart();
  EXPECT_NE(alice.encrypt(kRoom, kHello).at("session_id"), sessionId);
}

}  // namespace
}  // namespace matrix::encryption
