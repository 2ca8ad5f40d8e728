// Device-key tracking, what a decrypted to-device message must say of the
// devices at both ends, and the to-device queue, of a client with encryption
// on the stateful homeserver, with key-query answers scripted per case.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/session.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Client;
using nlohmann::json;

// The keys of a device as `userId`'s, signed by its own account.
json signedDevice(const matrix::olm::Account& account, const std::string& userId, const std::string& deviceId) {
  // The account holds both keys of the pair: curve25519, with which sessions are set up, and
  // ed25519, which signs. Both go in under the device id, as "ed25519:PHONE" for PHONE.
  const auto keys = account.identityKeys();
  json device = {{"user_id", userId},
                 {"device_id", deviceId},
                 {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                 {"keys", {{"curve25519:" + deviceId, keys.curve25519}, {"ed25519:" + deviceId, keys.ed25519}}}};
  // The right side of an assignment is evaluated first, so the text to sign is taken before device
  // has a signatures member. Signing must come after the other fields are set, since a later
  // change to one of them would no longer match the signature.
  device["signatures"][userId]["ed25519:" + deviceId] = account.sign(matrix::signingText(device));
  return device;
}

// The public key also serves as the key id, so a case can use a readable word such as MASTER and
// look it up by that word. No signature is attached.
json crossSigningKey(const std::string& userId, const std::string& publicKey, const std::string& usage) {
  return {{"user_id", userId}, {"usage", {usage}}, {"keys", {{"ed25519:" + publicKey, publicKey}}}};
}

// Signs one client in to the stateful homeserver and lets a case decide what each key query
// answers. Members are built in declaration order, before the constructor body: the clock first,
// then the server, its endpoints and the signed-in session that the body hands to the client. A
// new member that uses another must be declared after it.
class ClientDeviceKeysTest : public ::testing::Test {
 protected:
  // The order matters: the library is initialised before an account is created, and the client is
  // initialised before the key query is scripted, so queries made during init still get the
  // answers of the key endpoints.
  ClientDeviceKeysTest() {
    matrix::olm::initOlmLibrary();
    first = matrix::olm::Account::create();
    sqlite = matrix::SqliteDatabase::open(dir.file("a.sqlite"));
    auto store = runUntilComplete(matrix::MatrixSdkDatabase::init("account", sqlite, std::nullopt, 0, keyring));
    client = std::make_shared<Client>("test", store);
    client->homeserver = hs.homeserver();
    // Without background syncing a case decides itself when an answer arrives, by calling
    // oneShotSync, and the query counts stay predictable.
    client->backgroundSync = false;
    Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    runUntilComplete(client->init(std::move(arguments)));
    // From here on the key query answers what each case says.
    hs.on("POST", "/_matrix/client/v3/keys/query").replyWith([this](const RecordedRequest& request) {
      // The request is recorded before the failure is decided, so a query that gets the 502 is
      // counted too. The scripted answer is not used up: it is served again until the next update
      // replaces it.
      queried.push_back(request.bodyJson().at("device_keys"));
      if (queryFails) return StatefulHomeserver::error(502, "M_UNKNOWN", "Bad gateway");
      return Answer::json(200, answers.empty() ? json{{"device_keys", json::object()}} : answers.front());
    });
  }
  ~ClientDeviceKeysTest() override {
    // The client is disposed of first. Timers due within the next hour then get their turn while
    // the server and the database, which are members, still exist.
    runUntilComplete(client->dispose());
    clock.advance(1h);
    pumpEventQueue();
  }

  // One update with this answer.
  void update(json answer, std::set<std::string> additionalUsers = {"@bob:localhost"}) {
    // Replaces the earlier script rather than adding to it, so one update sees one answer. With an
    // empty set of additional users, the client asks just for the lists it finds due itself.
    answers = {std::move(answer)};
    runUntilComplete(client->updateUserDeviceKeys(std::move(additionalUsers)));
  }
  // Reads the client's own map, so it throws when Bob has no entry, and the reference must not be
  // used after that entry is erased.
  const matrix::DeviceKeysList& bobs() { return client->userDeviceKeys.at("@bob:localhost"); }

  // Declared first, so time is already under the test's control when the server and client are
  // built, and stays so until they are gone.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  FakeUser alice = hs.addUser("@alice:localhost", "a");
  FakeSession session = hs.signIn(alice);
  TempDir dir;
  std::shared_ptr<FakeSecureStorage> keyring = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<matrix::SqliteDatabase> sqlite;
  std::shared_ptr<Client> client;
  std::vector<json> answers;
  std::vector<json> queried;
  bool queryFails = false;
  // Made once the library is initialised, in the constructor.
  std::optional<matrix::olm::Account> first;
};

// Runs each case's answers through one update apiece and then looks at what is left of the device.
// The first accepted version is marked as verified, which later answers must neither undo nor pass
// on to other keys.
TEST_F(ClientDeviceKeysTest, AnAnswerIsCheckedAgainstTheKeysSeenBefore) {
  const std::string bob = "@bob:localhost";
  using Accounts = const matrix::olm::Account&;
  using Id = const std::string&;
  // An empty map still names Bob but gives him no devices, which is how a case makes a device
  // vanish.
  const auto devices = [&](json map) { return json{{"device_keys", {{bob, map}}}}; };
  struct Case {
    std::string name;
    // The answers of one update each, made from two accounts never seen
    // before, for a device id of the case's own (the store remembers ids).
    std::function<std::vector<json>(Id id, Accounts first, Accounts second)> answers;
    bool kept;  // whether the device stays, with the first account's keys and verified
  };
  const std::vector<Case> cases = {
      {"a known device whose keys changed keeps its old keys and verification",
       [&](Id id, Accounts a, Accounts b) {
         // Both answers carry the same id, the second with the other account's keys. The device is
         // still in the list when the second arrives, so the entry already there wins.
         return std::vector<json>{devices({{id, signedDevice(a, bob, id)}}), devices({{id, signedDevice(b, bob, id)}})};
       },
       true},
      {"a device id that returns with other keys is dropped",
       [&](Id id, Accounts a, Accounts b) {
         // Here the middle answer empties the list, so the third cannot be compared with an entry
         // in it. The id is still remembered with its first keys, and the device with new ones is
         // turned away.
         return std::vector<json>{devices({{id, signedDevice(a, bob, id)}}), devices(json::object()),
                                  devices({{id, signedDevice(b, bob, id)}})};
       },
       false},
      {"a device that names another user is dropped",
       [&](Id id, Accounts a, Accounts) {
         // The signature is made under Eve's id and the entry is consistent in itself; it just
         // stands under Bob in the answer.
         return std::vector<json>{devices({{id, signedDevice(a, "@eve:localhost", id)}})};
       },
       false},
      {"a device under another device id is dropped",
       [&](Id id, Accounts a, Accounts) { return std::vector<json>{devices({{id, signedDevice(a, bob, id + "X")}})}; },
       false},
      {"a device entry that cannot be read drops only itself",
       [&](Id id, Accounts a, Accounts) {
         // BROKEN has a user id but no device id, algorithms or keys. The list must end with one
         // device: the readable neighbour is kept and the broken entry adds nothing.
         return std::vector<json>{devices({{id, signedDevice(a, bob, id)}, {"BROKEN", {{"user_id", bob}}}})};
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives DEVICE1, DEVICE2 and so on. Reusing an id would make the store compare it with the
    // keys of an earlier case.
    const auto id = "DEVICE" + std::to_string(++n);
    const auto a = matrix::olm::Account::create();
    const auto b = matrix::olm::Account::create();
    // Clears Bob's list in memory so that the size check below counts this case's devices alone.
    // What the store remembers about ids stays.
    client->userDeviceKeys.erase(bob);
    bool firstUpdate = true;
    for (auto& answer : c.answers(id, a, b)) {
      update(std::move(answer));
      // Verification is set once, after the first answer. The count guards the cases in which the
      // device was dropped at once, where at() would throw.
      if (firstUpdate && bobs().deviceKeys.count(id)) {
        runUntilComplete(client->userDeviceKeys.at(bob).deviceKeys.at(id).setVerified(true));
      }
      firstUpdate = false;
    }
    const auto& list = bobs();
    // The list counts as up to date even if its device was refused: the server did answer for Bob.
    EXPECT_FALSE(list.outdated);
    EXPECT_EQ(list.deviceKeys.size(), c.kept ? 1u : 0u);
    const auto device = list.deviceKeys.find(id);
    if (!c.kept) {
      EXPECT_EQ(device, list.deviceKeys.end());
      continue;
    }
    ASSERT_NE(device, list.deviceKeys.end());
    // Compared with the first account, so a device silently replaced by the second answer would
    // fail here although the list still has one entry.
    EXPECT_EQ(device->second.ed25519Key(), a.identityKeys().ed25519);
    EXPECT_TRUE(device->second.directlyVerified.value_or(false));
  }
}

// Bob gets three keys and keeps one. MASTER fits its section; WRONG stands among the self-signing
// keys but says user_signing; EVES has the right usage but names Eve while standing under Bob.
TEST_F(ClientDeviceKeysTest, ACrossSigningKeyCountsOnlyUnderTheSectionOfItsUsageAndUser) {
  const std::string bob = "@bob:localhost";
  // Eve's master key entry has no keys and no user id. It is there to show that an unreadable
  // entry of one user does not cost Bob his own key.
  update({{"device_keys", {{bob, json::object()}}},
          {"master_keys", {{bob, crossSigningKey(bob, "MASTER", "master")}, {"@eve:localhost", {{"usage", {"master"}}}}}},
          {"self_signing_keys", {{bob, crossSigningKey(bob, "WRONG", "user_signing")}}},
          {"user_signing_keys", {{bob, crossSigningKey("@eve:localhost", "EVES", "user_signing")}}}});
  const auto& list = bobs();
  ASSERT_TRUE(list.masterKey());
  EXPECT_EQ(list.masterKey()->publicKey(), "MASTER");
  EXPECT_EQ(list.crossSigningKeys.count("WRONG"), 0u);
  EXPECT_EQ(list.crossSigningKeys.count("EVES"), 0u);
  // Rules out that a refused key was stored under some other id.
  EXPECT_EQ(list.crossSigningKeys.size(), 1u);
}

// The back-off belongs to a server, not to a user: Carol's server is reported as failing and
// Dave's is not, so their lists behave differently in the updates that name nobody.
TEST_F(ClientDeviceKeysTest, AFailingServerIsAskedAgainAfterFiveMinutesOrWhenNamed) {
  const std::string carol = "@carol:remote.org";
  const std::string dave = "@dave:other.org";
  update({{"device_keys", json::object()}, {"failures", {{"remote.org", json::object()}}}}, {carol, dave});
  EXPECT_TRUE(client->userDeviceKeys.at(carol).outdated);
  // Dave's list becomes outdated again: his server did not fail.
  runUntilComplete(client->editDeviceKeysList(dave, [](matrix::DeviceKeysList& list) { list.outdated = true; }));
  // Drops the queries made so far, so the one counted next is the one that the following update
  // sends.
  queried.clear();
  // No user is named here, so being outdated is the reason to ask, and the back-off may hold a
  // user back.
  update({{"device_keys", json::object()}}, {});
  ASSERT_EQ(queried.size(), 1u);
  EXPECT_FALSE(queried[0].contains(carol)) << "in back-off";
  EXPECT_TRUE(queried[0].contains(dave));

  update({{"device_keys", json::object()}}, {carol});
  EXPECT_TRUE(queried.back().contains(carol)) << "named: asked whatever the back-off";

  // The fake clock has not been moved since the failure, so this puts it one millisecond past the
  // five minutes instead of exactly on the limit.
  clock.advance(5min + 1ms);
  queried.clear();
  update({{"device_keys", json::object()}}, {});
  ASSERT_EQ(queried.size(), 1u);
  EXPECT_TRUE(queried[0].contains(carol));
}

// Alice's list holds the client's own device beside another one. The own device must drop out
// before keys are claimed, since a client has no use for an encrypted session with itself.
TEST_F(ClientDeviceKeysTest, TheOwnDeviceIsNeverAddressed) {
  update({{"device_keys",
           {{alice.id,
             {{session.deviceId, keys.deviceKeys(alice.id, session.deviceId)},
              {"OTHER", signedDevice(*first, alice.id, "OTHER")}}}}}},
         {alice.id});
  // A copy of the devices, because the send takes the list by reference and removes entries from
  // it.
  auto devices = std::vector<matrix::DeviceKeys>{};
  for (const auto& [id, device] : client->userDeviceKeys.at(alice.id).deviceKeys) devices.push_back(device);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(client->userDeviceKeys.at(alice.id).deviceKeys.at(session.deviceId).directlyVerified.value_or(false))
      << "its own device, by its fingerprint key";
  runUntilComplete(client->sendToDeviceEncrypted(devices, "m.test", {{"a", 1}}));
  ASSERT_EQ(devices.size(), 1u) << "the caller's list loses the own device";
  EXPECT_EQ(devices[0].deviceId(), "OTHER");
  // Looks through the recorded requests for key claims. Each must name Alice, as at() throws
  // otherwise, and must not ask for a one-time key of this very device.
  for (const auto& request : hs.scripted().requests()) {
    if (request.method != "POST" || request.decodedPath() != "/_matrix/client/v3/keys/claim") continue;
    EXPECT_FALSE(request.bodyJson().at("one_time_keys").at(alice.id).contains(session.deviceId));
  }
}

// 45 devices make chunks of 20, 20 and 5. The first is sent within the call; the others follow on
// the clock, so the test moves time in small steps and notes when each claim comes in.
TEST_F(ClientDeviceKeysTest, FortyFiveDevicesGetARoomKeyInChunksOfTwentyFiftyMillisecondsApart) {
  const std::string bob = "@bob:localhost";
  json many = json::object();
  for (int i = 0; i < 45; ++i) {
    // Ids run from D100 to D144. With three digits throughout, their order as text is also their
    // order as numbers.
    const auto id = "D" + std::to_string(100 + i);
    many[id] = signedDevice(matrix::olm::Account::create(), bob, id);
  }
  update({{"device_keys", {{bob, many}}}});
  std::vector<matrix::DeviceKeys> devices;
  for (const auto& [id, device] : bobs().deviceKeys) devices.push_back(device);
  ASSERT_EQ(devices.size(), 45u);
  // The chunk titles are read back from the kept log events at the end, so the level is raised and
  // what earlier work logged is cleared.
  matrix::Logs::instance().level = matrix::Level::verbose;
  matrix::Logs::instance().clearKeptEvents();
  // Each claim, with the time it came: one per chunk.
  std::vector<std::size_t> claims;
  std::vector<async::TimePoint> claimedAt;
  // Takes over the claim endpoint and hands out no keys. The size of Bob's map in the request is
  // the number of devices in that chunk.
  hs.on("POST", "/_matrix/client/v3/keys/claim").replyWith([&](const RecordedRequest& request) {
    claims.push_back(request.bodyJson().at("one_time_keys").at(bob).size());
    claimedAt.push_back(clock.now());
    return Answer::json(200, {{"one_time_keys", json::object()}, {"failures", json::object()}});
  });
  runUntilComplete(client->sendToDeviceEncryptedChunked(devices, {{"room_id", "!r:localhost"}}));
  EXPECT_EQ(claims, std::vector<std::size_t>({20})) << "only the first chunk is awaited";
  // 49 ms is just short of the pause and must send nothing; the one millisecond more that follows
  // completes the 50.
  clock.advance(49ms);
  pumpEventQueue();
  EXPECT_EQ(claims.size(), 1u);
  clock.advance(1ms);
  // Sending takes several turns of the event loop after its timer fires, so the test waits for the
  // claim to come in instead of checking at once.
  runUntil([&] { return claims.size() == 2; });
  // Time runs on while the chunk goes out; the next pause starts after it.
  for (int step = 0; step < 10'000 && claims.size() < 3; ++step) {
    // Small steps keep the recorded time of the third claim accurate. The cap of 10,000 steps ends
    // the loop if that chunk does not come, and the comparison below then reports it.
    clock.advance(1ms);
    pumpEventQueue();
  }
  EXPECT_EQ(claims, std::vector<std::size_t>({20, 20, 5}));
  ASSERT_EQ(claimedAt.size(), 3u);
  // A lower bound, because the time spent sending the second chunk is added to the pause.
  EXPECT_GE(claimedAt[2] - claimedAt[1], 50ms);
  std::vector<std::string> chunks;
  for (const auto& event : matrix::Logs::instance().keptEvents()) {
    if (event.title.starts_with("Sending chunk ")) chunks.push_back(event.title);
  }
  // The number in a title is the index of the chunk's first device, not the number of the chunk.
  EXPECT_EQ(chunks, std::vector<std::string>({"Sending chunk 0...", "Sending chunk 20...", "Sending chunk 40..."}));
  // The log is shared by the whole process, so the level is put back for the tests that follow.
  matrix::Logs::instance().level = matrix::Level::info;
}

// Builds real Olm messages by hand, so that each case can falsify one statement in the plaintext
// while the encryption itself stays valid. A refusal therefore comes from comparing the
// statements, not from failed decryption.
TEST_F(ClientDeviceKeysTest, ADecryptedMessageMustNameTheSendingDeviceAndThisOne) {
  const std::string bob = "@bob:localhost";
  // This sign-in provides the sender that the homeserver delivers from. The keys of PHONE come
  // from the separate account created next, which the scripted key query announces.
  const auto bobsPhone = hs.signIn(hs.addUser(bob, "b"), "PHONE");
  const auto phone = matrix::olm::Account::create();
  const auto tablet = matrix::olm::Account::create();
  const auto stranger = matrix::olm::Account::create();  // no device of Bob's
  update({{"device_keys",
           {{bob, {{"PHONE", signedDevice(phone, bob, "PHONE")}, {"TABLET", signedDevice(tablet, bob, "TABLET")}}}}}});
  // The eight cases use up one one-time key each, so the client's upload has to have reached the
  // server first.
  runUntil([&] { return keys.oneTimeKeyCount(alice.id, session.deviceId) >= 8; });
  std::vector<matrix::ToDeviceEvent> received;
  const auto listening =
      client->toDeviceEventStream.stream().listen([&](const matrix::ToDeviceEvent& event) { received.push_back(event); });

  using Plaintext = json&;
  // The account in from starts the session and supplies the sender key; change edits an otherwise
  // correct plaintext.
  struct Case {
    std::string name;
    const matrix::olm::Account* from;
    std::function<void(Plaintext)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"both devices named", &phone, [](Plaintext) {}, true},
      {"the signing key of another of the sender's devices", &phone,
       [&](Plaintext p) { p["keys"]["ed25519"] = tablet.identityKeys().ed25519; }, false},
      {"no signing key", &phone, [](Plaintext p) { p.erase("keys"); }, false},
      {"no recipient keys", &phone, [](Plaintext p) { p.erase("recipient_keys"); }, false},
      {"another recipient key", &phone,
       [&](Plaintext p) { p["recipient_keys"]["ed25519"] = phone.identityKeys().ed25519; }, false},
      {"another recipient", &phone, [](Plaintext p) { p["recipient"] = "@carol:localhost"; }, false},
      {"another sender", &phone, [](Plaintext p) { p["sender"] = "@carol:localhost"; }, false},
      {"a sender key of none of the sender's devices", &stranger, [](Plaintext) {}, false},
  };
  // Counts the stored sessions with one sender key, to tell whether a message left its session
  // behind.
  const auto sessionsWith = [&](const std::string& identityKey) {
    return runUntilComplete(client->encryptionStorage().getOlmSessions(identityKey)).size();
  };
  // Each case starts a session of its own on a one-time key of its own.
  const auto oneTimeKeys = keys.oneTimeKeys(alice.id, session.deviceId);
  auto oneTimeKey = oneTimeKeys.begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = c.from->identityKeys();
    // The iterator moves on with each case. A one-time key serves a single session: once the
    // client has accepted a message made with it, a second one could not be opened.
    auto outbound = c.from->createOutboundSession(client->identityKey(), oneTimeKey++->second.at("key").get<std::string>());
    // Everything stated here is true for the phone. For the stranger it is consistent too, but its
    // keys belong to none of Bob's announced devices.
    json plaintext = {{"type", "m.test"},
                      {"content", {{"case", c.name}}},
                      {"sender", bob},
                      {"keys", {{"ed25519", from.ed25519}}},
                      {"recipient", alice.id},
                      {"recipient_keys", {{"ed25519", client->fingerprintKey()}}}};
    // Must come before the encryption, since the ciphertext cannot be altered afterwards without
    // breaking it.
    c.change(plaintext);
    const auto message = outbound.encrypt(plaintext.dump());
    // The ciphertext is filed under the recipient's curve25519 key. The first message of an
    // outbound session is a pre-key message, from which the receiver can set up its side of the
    // session.
    const json content = {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                          {"sender_key", from.curve25519},
                          {"ciphertext", {{client->identityKey(), {{"type", message.type}, {"body", message.body}}}}}};
    // Taken per case because the accepted one leaves a session with the phone: later phone cases
    // start at 1 and must stay at 1, while the stranger stays at 0.
    const auto sessionsBefore = sessionsWith(from.curve25519);
    received.clear();
    toDevice.send(bobsPhone, "m.room.encrypted", {{alice.id, {{session.deviceId, content}}}});
    runUntilComplete(client->oneShotSync());
    // A refused message is still delivered as one event, in its encrypted form, so the type tells
    // the two outcomes apart.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].type, c.accepted ? "m.test" : "m.room.encrypted");
    EXPECT_EQ(sessionsWith(from.curve25519), sessionsBefore + (c.accepted ? 1 : 0)) << "a refused one keeps none";
  }
}

// Separates two steps of a sync: marking the list as outdated belongs to the answer and its
// transaction, while the key query comes later and may fail on its own.
TEST_F(ClientDeviceKeysTest, AChangedDeviceListIsMarkedInTheAnswerAndFetchedOnlyAfterIt) {
  const std::string bob = "@bob:localhost";
  const auto phone = matrix::olm::Account::create();
  update({{"device_keys", {{bob, {{"PHONE", signedDevice(phone, bob, "PHONE")}}}}}});
  ASSERT_FALSE(bobs().outdated);
  const auto answer = matrix::record::read<matrix::SyncUpdate>(
      json{{"next_batch", "b1"}, {"device_lists", {{"changed", {bob}}}}});
  const auto process = [&](bool refuse) {
    // refuse is captured by value because it is a parameter of process, which has returned by the
    // time the transaction body reads it. The other captures live as long as the test.
    return client->database()->transaction([&, refuse]() -> async::Future<void> {
      const auto asked = queried.size();
      co_await client->processSyncAnswer(answer);
      EXPECT_EQ(queried.size(), asked) << "no key query inside the answer";
      if (refuse) throw std::runtime_error("disk full");
    });
  };
  // The exception comes after the answer was processed, so it is the rolled-back transaction that
  // must keep the mark from showing in the client's memory.
  failureOf<std::runtime_error>(process(true));
  EXPECT_FALSE(bobs().outdated) << "a refused answer marks nothing";
  runUntilComplete(process(false));
  EXPECT_TRUE(bobs().outdated);

  // A key query that fails after the answer leaves the answer in and the
  // list outdated, for the next one.
  queryFails = true;
  // Gives the next sync something to carry. That sync also makes the key query, which gets the
  // 502.
  hs.sendEvent(hs.createRoom(alice), alice, "m.room.message", textMessage("hi"));
  runUntilComplete(client->oneShotSync());
  // The failed query does not turn the sync itself into a failure.
  EXPECT_EQ(client->syncStatusStream.value()->status, matrix::SyncStatus::finished);
  EXPECT_TRUE(bobs().outdated);
  queryFails = false;
  // Nobody is named, so Bob is asked for because his list was left outdated.
  update({{"device_keys", {{bob, {{"PHONE", signedDevice(phone, bob, "PHONE")}}}}}}, {});
  EXPECT_FALSE(bobs().outdated);
  EXPECT_EQ(bobs().deviceKeys.count("PHONE"), 1u);
}

// The join and the encryption event reach the client in one answer, in either order. Tracking must
// not depend on which came first.
TEST_F(ClientDeviceKeysTest, AMemberWhoJoinsInTheAnswerThatMakesTheRoomEncryptedIsTracked) {
  struct Case {
    std::string name;
    bool joinFirst;
  };
  const std::vector<Case> cases = {{"made encrypted, then joined", false}, {"joined, then made encrypted", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new member for each case, since one tracked by the first case would prove nothing in the
    // second.
    const auto member = hs.addUser("@member" + std::to_string(++n) + ":localhost", "m");
    // Public, so that the member can join without an invitation.
    const auto room = hs.createRoom(alice, {.isPublic = true});
    // Takes in the room while it is still unencrypted; what follows then arrives together in the
    // next answer.
    runUntilComplete(client->oneShotSync());
    if (c.joinFirst) hs.join(room, member);
    hs.sendState(room, alice, "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    if (!c.joinFirst) hs.join(room, member);
    queried.clear();
    runUntilComplete(client->oneShotSync());
    ASSERT_TRUE(client->trackedUsers());
    EXPECT_TRUE(client->trackedUsers()->count(member.id));
    // One query, and it holds the new member: it was not sent too early with the member left out
    // and then repeated.
    ASSERT_EQ(queried.size(), 1u);
    EXPECT_TRUE(queried[0].contains(member.id)) << queried[0].dump();
  }
}

// With lazy loading an answer leaves out members who do not appear in it, yet their devices must
// be known before anything is encrypted for the room. The client has to fetch the member list
// itself.
TEST_F(ClientDeviceKeysTest, EveryMemberOfALazilyLoadedEncryptedRoomIsTracked) {
  hs.options().lazyLoadMembers = true;
  const auto bob = hs.addUser("@bob:localhost", "b");
  const auto carol = hs.addUser("@carol:localhost", "c");
  const auto dave = hs.addUser("@dave:localhost", "d");
  const auto room = hs.createRoom(alice, {.encrypted = true, .invite = {bob.id, carol.id, dave.id}});
  hs.join(room, bob);
  hs.join(room, carol);
  // Their joins fall out of the timeline, and with them their members.
  for (int i = 0; i < 15; ++i) hs.sendEvent(room, alice, "m.room.message", textMessage("hi"));
  queried.clear();
  runUntilComplete(client->oneShotSync());
  std::size_t memberRequests = 0;
  for (const auto& request : hs.scripted().requests()) {
    // Adds 1 for a request to this room's member list and 0 for others.
    memberRequests += request.decodedPath() == "/_matrix/client/v3/rooms/" + room.id + "/members";
  }
  EXPECT_EQ(memberRequests, 1u) << "the answer named only the own member";
  ASSERT_TRUE(client->trackedUsers());
  for (const auto* user : {&bob, &carol, &dave}) {
    SCOPED_TRACE(user->id);
    EXPECT_TRUE(client->trackedUsers()->count(user->id));
    ASSERT_FALSE(queried.empty());
    EXPECT_TRUE(queried.back().contains(user->id));
  }
}

// First follows one message through a rate limit until it is delivered, then compares how the
// queue treats a temporary and a permanent error.
TEST_F(ClientDeviceKeysTest, TheQueueKeepsWhatTheServerCannotTakeNowAndDropsWhatItRefuses) {
  const std::string path = "/_matrix/client/v3/sendToDevice/m.test/txn1";
  const json messages = {{"@bob:localhost", {{"PHONE", {{"a", 1}}}}}};
  const auto queued = [&] { return runUntilComplete(client->encryptionStorage().getToDeviceEventQueue()).size(); };
  const auto send = [&] {
    return client->sendToDevice("m.test", "txn1", {{"@bob:localhost", {{"PHONE", {{"a", 1}}}}}});
  };

  // Rate-limited: kept, and nothing goes out before its time.
  hs.failNext("PUT", path, StatefulHomeserver::rateLimited(2s));
  // The caller gets the exception although the message is kept, so a failed send does not mean a
  // lost one.
  failureOf<matrix::MatrixException>(send());
  EXPECT_EQ(queued(), 1u);
  {
    SCOPED_TRACE("blocked until the retry time");
    // No second failure is scripted, and nothing reaches the server either: the client itself
    // refuses until the two seconds are over.
    failureOf<matrix::MatrixException>(client->processToDeviceQueue());
  }
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(toDevice.sent.empty());
  clock.advance(2s);
  runUntilComplete(client->processToDeviceQueue());
  EXPECT_EQ(queued(), 0u);
  ASSERT_EQ(toDevice.sent.size(), 1u);
  EXPECT_EQ(toDevice.sent[0].txnId, "txn1") << "under the transaction id of the first attempt";
  EXPECT_EQ(toDevice.sent[0].messages, messages);

  // left is the number of messages still queued after one run of the queue.
  struct Case {
    std::string name;
    Answer answer;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"a server error keeps it", StatefulHomeserver::error(502, "M_UNKNOWN", "Bad gateway"), 1},
      {"a permanent refusal drops it", StatefulHomeserver::error(400, "M_UNKNOWN", "Bad request"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server error case leaves its message behind. Both of its scripted failures are used up
    // by then, so this run delivers it and the next case starts empty.
    runUntilComplete(client->processToDeviceQueue());
    ASSERT_EQ(queued(), 0u);
    // Two failures: the first meets the direct send, the second the run of the queue.
    hs.failNext("PUT", path, c.answer, 2);
    failureOf<matrix::MatrixException>(send());
    // Even the 400 is queued after the direct send; it is the run of the queue that tells the two
    // errors apart.
    ASSERT_EQ(queued(), 1u);
    // A kept message makes the run fail with the server's error. A dropped one does not, so the
    // queue can move on to what stands behind it.
    if (c.left) {
      failureOf<matrix::MatrixException>(client->processToDeviceQueue());
    } else {
      runUntilComplete(client->processToDeviceQueue());
    }
    EXPECT_EQ(queued(), c.left);
  }
}

}  // namespace
}  // namespace tandrel::testing
