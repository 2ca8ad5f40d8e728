/*
 * Drives the account state through sign-in, log-out, room key requests and account grouping, and
 * checks which client is active and which names are stored. Two fixtures run real clients against
 * a fake homeserver and a keyring; a third sets user ids by hand on local stores, where no server
 * is needed. Tests wait with runUntilComplete for a task they hold and with runUntil for an effect
 * that arrives later by itself, so a check placed before such a wait could see the old state.
 */
#include "app/widgets/matrix_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/utils/init_with_restore.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/test_client.hpp"
#include "app/utils/account_bundles.hpp"
#include "app/utils/preferences_store.hpp"
#include "l10n/desktop_locale.hpp"

namespace tandrel::app {
namespace {

using testing::runUntil;
using testing::runUntilComplete;

class MatrixStateTest : public testing::KeyringAccountsTest {
 protected:
  bool hasBackup(const std::string& name) {
    return runUntilComplete(keyring->read(sessionBackupEntry(name))).has_value();
  }
  // Alice's and bob's accounts, started as at start-up.
  std::vector<std::shared_ptr<matrix::Client>> twoAccounts() {
    const auto a = signedInAccount("alice", alice);
    const auto b = signedInAccount("bob", bob);
    // The names are stored before the clients are fetched, as at a start with known accounts. The
    // tests rely on the resulting order: alice at 0, bob at 1.
    runUntilComplete(store->setStringList(std::string(ClientManager::clientNamespace), {a, b}));
    auto clients = getClients();
    // Both backups must exist before a test goes on. Otherwise a later check that a log-out
    // removed one could pass merely because it had not been written yet.
    for (const auto& name : {a, b}) runUntil([&] { return hasBackup(name); });
    return clients;
  }

  testing::LogCapture logs;
  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
};

TEST_F(MatrixStateTest, TwoAccountsSyncInOneProcessEachIntoItsOwnEncryptedStore) {
  auto clients = twoAccounts();
  ASSERT_EQ(clients.size(), 2u);
  const auto aliceRoom = hs.createRoom(alice, {.name = "Alice's"});
  const auto bobRoom = hs.createRoom(bob, {.name = "Bob's"});
  // Waiting until each client has its own room shows that both have synced, which gives the two
  // negative checks below their meaning.
  runUntil([&] { return clients[0]->getRoomById(aliceRoom.id) && clients[1]->getRoomById(bobRoom.id); });
  EXPECT_FALSE(clients[0]->getRoomById(bobRoom.id));
  EXPECT_FALSE(clients[1]->getRoomById(aliceRoom.id));
  for (const auto& client : clients) {
    EXPECT_FALSE(matrix::SqliteEncryptionHelper::isPlainSqliteFile(databasePath(client->clientName).string()))
        << client->clientName;
  }
}

TEST_F(MatrixStateTest, LoggingOutOneOfTwoMakesTheOtherActiveAndTheLastLeavesNoAccount) {
  auto clients = twoAccounts();
  MatrixState state(clients, store);
  // Chosen before the signals are connected, so that the counters below see nothing but the
  // effects of the log-outs.
  state.setActiveClient(clients[0]);
  int activeChanges = 0, listChanges = 0, oneLoggedOut = 0, noneLeft = 0;
  state.signal_activeClientChanged().connect([&] { ++activeChanges; });
  state.signal_clientListChanged().connect([&] { ++listChanges; });
  state.signal_oneClientLoggedOut().connect([&] { ++oneLoggedOut; });
  state.signal_noAccountLeft().connect([&] { ++noneLeft; });

  const auto aliceName = clients[0]->clientName;
  runUntilComplete(clients[0]->logout());
  // The end of the log-out call does not say that the state has dealt with it, so the test waits
  // for the list itself to shrink.
  runUntil([&] { return state.clients().size() == 1; });
  EXPECT_EQ(state.client(), clients[1]);
  EXPECT_EQ(activeChanges, 1);
  EXPECT_EQ(listChanges, 1);
  EXPECT_EQ(oneLoggedOut, 1);
  EXPECT_EQ(noneLeft, 0);
  runUntil([&] { return !hasBackup(aliceName); });
  EXPECT_EQ(store->getStringList(ClientManager::clientNamespace), std::vector<std::string>{clients[1]->clientName});

  runUntilComplete(clients[1]->logout());
  runUntil([&] { return state.clients().empty(); });
  EXPECT_EQ(noneLeft, 1);
  // The count stays at 1 from the first log-out: the last account leaving raises the other signal
  // instead of both.
  EXPECT_EQ(oneLoggedOut, 1);
  EXPECT_EQ(state.client(), nullptr);
  // The stored value is an empty list, not a missing entry.
  EXPECT_EQ(store->getStringList(ClientManager::clientNamespace), std::vector<std::string>{});
}

TEST_F(MatrixStateTest, ASignInThroughTheLoginClientJoinsTheListAsTheActiveClient) {
  MatrixState state({}, store);
  std::vector<std::shared_ptr<matrix::Client>> signedIn;
  state.signal_signedIn().connect([&](auto client) { signedIn.push_back(client); });

  auto candidate = runUntilComplete(state.getLoginClient());
  // The state made this client, not the fixture, so it and its name are entered in the fixture's
  // own records by hand.
  made.push_back(candidate);
  clientNames.insert(candidate->clientName);
  EXPECT_TRUE(candidate->clientName.starts_with("TandrelChat-")) << candidate->clientName;
  EXPECT_EQ(state.clients(), std::vector<std::shared_ptr<matrix::Client>>{candidate}) << "put into the empty list";
  EXPECT_EQ(runUntilComplete(state.getLoginClient()), candidate) << "one candidate until it signs in";

  candidate->homeserver = hs.homeserver();
  matrix::ClientLoginArguments login;
  login.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>(alice.id);
  login.password = "password";
  runUntilComplete(candidate->login("m.login.password", "Laptop", login));
  runUntil([&] { return !signedIn.empty(); });
  EXPECT_EQ(signedIn, std::vector<std::shared_ptr<matrix::Client>>{candidate});
  EXPECT_EQ(state.client(), candidate);
  // The candidate was in the list before it signed in, so signing in must not add it a second
  // time.
  EXPECT_EQ(state.clients().size(), 1u);
  EXPECT_EQ(state.loginClientCandidate(), nullptr);
  // The name reaches the store after the sign-in is announced or alongside it, so the test waits
  // for the entry to exist before reading it.
  runUntil([&] { return store->getStringList(ClientManager::clientNamespace).has_value(); });
  EXPECT_EQ(store->getStringList(ClientManager::clientNamespace), std::vector<std::string>{candidate->clientName});
}

TEST_F(MatrixStateTest, ANoticeRaisedBeforeAnyViewIsShownWhenTheRootViewAsks) {
  // The language is set just for the time in which the notice is raised. It has to stay until the
  // flag below is set, and it is gone before the state exists, so the German locale can come only
  // from the moment of raising.
  ASSERT_EQ(setenv("LANGUAGE", "de", 1), 0);
  registrar.reset();  // no keyring: the one-time notice
  auto database = runUntilComplete(matrixSdkDatabaseBuilder(clientName("plain")));
  runUntilComplete(database->close());
  runUntil([] { return AppSettings::noEncryptionWarningShown.value(); });
  ASSERT_EQ(unsetenv("LANGUAGE"), 0);

  MatrixState state({}, store);
  // The state is built after the notice was raised and still reports it, so notices must be kept
  // somewhere that does not depend on a state object.
  ASSERT_EQ(state.pendingNotices().size(), 1u);
  EXPECT_EQ(state.pendingNotices()[0].locale, "de") << "from the German catalogue";
  const auto german = runUntilComplete(l10n::lookupL10n(*l10n::parseLocaleName("de")));
  EXPECT_EQ(state.pendingNotices()[0].title, german->noDatabaseEncryption());

  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  dialogs->pressOk();
  runUntilComplete(state.showPendingNotices(dialogs));
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0].kind, testing::ScriptedDialogs::Kind::alert);
  // The dialog is expected in English, although the notice was raised under German: LANGUAGE is no
  // longer set when it is shown.
  EXPECT_EQ(dialogs->asked()[0].title, "Database encryption is not supported on this platform");
  EXPECT_TRUE(state.pendingNotices().empty());
}

// Two devices of Alice signed in to this program as two accounts, with
// encryption: the laptop holds a room key the phone lacks.
class MatrixStateRoomKeyTest : public testing::KeyringAccountsTest {
 protected:
  MatrixStateRoomKeyTest() {
    const auto laptopName = signedInAccount("laptop", alice);
    const auto phoneName = signedInAccount("phone", alice);
    runUntilComplete(store->setStringList(std::string(ClientManager::clientNamespace), {laptopName, phoneName}));
    const auto clients = getClients();
    // Clients are told apart by name, so the fixture does not depend on the order in which they
    // are returned.
    for (const auto& client : clients) (client->clientName == laptopName ? laptop : phone) = client;
    room = hs.createRoom(alice, {.name = "Secret", .encrypted = true});
    runUntil([&] { return laptop->getRoomById(room.id) && phone->getRoomById(room.id); });
    for (const auto& [client, other] : {std::pair{laptop, phone}, std::pair{phone, laptop}}) {
      // The server must hold the other device's keys before they are fetched; a fetch that came
      // too early would return a list without that device. Both directions are needed, as each
      // device has to know the other.
      runUntil([&] { return !keys.deviceKeys(alice.id, *other->deviceID).is_null(); });
      runUntilComplete(client->updateUserDeviceKeys({alice.id}));
      EXPECT_TRUE(client->userDeviceKeys.at(alice.id).deviceKeys.count(*other->deviceID));
    }
    // The phone believes a forward from the laptop, which it verified.
    runUntilComplete(phone->editDeviceKeysList(alice.id, [&](matrix::DeviceKeysList& list) {
      list.deviceKeys.at(*laptop->deviceID).directlyVerified = true;
    }));
    // The key is put straight into the laptop's store, without any message being sent, so the
    // phone can get it in no other way than by asking.
    const nlohmann::json key = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                                {"room_id", room.id},
                                {"session_id", sender.id()},
                                {"session_key", sender.sessionKey()}};
    runUntilComplete(laptop->encryption()->keyManager().setInboundGroupSession(room.id, sender.id(), kSenderKey, key, {}));
  }

  bool phoneHasTheKey() {
    return phone->encryption()->keyManager().getInboundGroupSession(room.id, sender.id()) != nullptr;
  }
  void phoneAsks() {
    runUntilComplete(phone->encryption()->keyManager().request(room.id, sender.id(), kSenderKey, false));
  }

  // The laptop stores the session under this sender key and the phone names it in its request, so
  // both have to use the same constant.
  static constexpr const char* kSenderKey = "senderCurve25519Key";
  // The comma expression runs the library set-up while the members are being initialised. Members
  // are initialised in the order of their declaration, so this line must stay above `sender`,
  // whose creation needs the library.
  bool olmReady = (matrix::olm::initOlmLibrary(), true);
  testing::FakeKeyEndpoints keys{hs};
  testing::FakeToDevice toDevice{hs};
  matrix::olm::OutboundGroupSession sender = matrix::olm::OutboundGroupSession::create();
  std::shared_ptr<matrix::Client> laptop;
  std::shared_ptr<matrix::Client> phone;
  testing::FakeRoom room;
};

TEST_F(MatrixStateRoomKeyTest, ARequestFromAnotherAccountOfThisProgramIsAnsweredAtOnceAndOnlyThen) {
  EXPECT_EQ(identityKeyOf(*phone), phone->encryption()->identityKey().value_or(""));
  {
    // The phone is not among this state's accounts: the request waits for
    // the user, and nobody answers it here.
    MatrixState onlyTheLaptop({laptop}, store);
    std::vector<std::shared_ptr<matrix::RoomKeyRequest>> handedOn;
    const auto listening = laptop->roomKeyRequestStream.stream().listen(
        [&](const std::shared_ptr<matrix::RoomKeyRequest>& request) { handedOn.push_back(request); });
    phoneAsks();
    runUntil([&] { return !handedOn.empty(); });
    // The request has arrived, but an answer would take further events to reach the phone. Letting
    // them run first keeps the next check from passing too early.
    testing::pumpEventQueue();
    EXPECT_FALSE(phoneHasTheKey());
  }
  // The first state ended with its block, so this one alone handles the second request. The key
  // and the request are the same as before; what differs is that the phone is now among the
  // accounts.
  MatrixState both({laptop, phone}, store);
  phoneAsks();
  runUntil([&] { return phoneHasTheKey(); });
}

// Clients on plain stores, for what needs no server.
class MatrixStateBundlesTest : public ::testing::Test {
 protected:
  // The account gets its user id and token directly, with no sign-in. A null `bundles` leaves the
  // account data without a bundle event, which differs from an event with an empty list.
  std::shared_ptr<matrix::Client> add(const std::string& userId, nlohmann::json bundles = nullptr) {
    // The number of accounts is read before the new one is added, so the files are named 0, 1, 2
    // and no two clients share a store.
    auto& account = *accounts.emplace_back(std::make_unique<testing::TestClient>(dir.file(std::to_string(accounts.size()))));
    account.client().userID = userId;
    account.client().bearerToken = "token";
    if (!bundles.is_null()) {
      const std::string type(AccountBundles::type);
      account.client().accountData.insert_or_assign(type, matrix::BasicEvent(type, {{"bundles", bundles}}));
    }
    return account.shared();
  }
  static std::vector<std::string> users(const std::vector<std::shared_ptr<matrix::Client>>& clients) {
    std::vector<std::string> ids;
    for (const auto& client : clients) ids.push_back(client->userID.value_or(""));
    return ids;
  }

  // Declared before the accounts, so it is destroyed after them and the directory outlives the
  // clients that use files in it.
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::TestClient>> accounts;
};

TEST_F(MatrixStateBundlesTest, BundlesGroupTheAccountsByPriorityAndTheActiveBundleIsTheCurrentOne) {
  auto a = add("@a:x", nlohmann::json::parse(R"([{"name": "work"}, {"name": "home", "priority": 1}])"));
  auto b = add("@b:x", nlohmann::json::parse(R"([{"name": "work", "priority": 5}])"));
  // The second entry has no name and must yield no bundle, which is why two are expected below. In
  // "work" the lower number comes first: c with 2, b with 5, then a, which has none.
  auto c = add("@c:x", nlohmann::json::parse(R"([{"name": "work", "priority": 2}, {"priority": 1}])"));
  MatrixState state({a, b, c}, nullptr);
  const auto bundles = state.accountBundles();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].first, "work");
  EXPECT_EQ(users(bundles[0].second), (std::vector<std::string>{"@c:x", "@b:x", "@a:x"})) << "no priority last";
  EXPECT_EQ(bundles[1].first, "home");
  EXPECT_TRUE(state.hasComplexBundles());
  EXPECT_EQ(users(state.currentBundle()), (std::vector<std::string>{"@c:x", "@b:x", "@a:x"})) << "the first bundle";
  state.setActiveBundle("home");
  EXPECT_EQ(users(state.currentBundle()), std::vector<std::string>{"@a:x"});
  EXPECT_EQ(state.client(), a) << "none chosen: the current bundle's first";
}

TEST_F(MatrixStateBundlesTest, WithOneAccountPerBundleTheCurrentBundleIsEveryClientInOrder) {
  auto a = add("@a:x");
  auto b = add("@b:x");
  MatrixState state({a, b}, nullptr);
  // Neither account names a bundle, so there is nothing to group and the current bundle falls back
  // to the whole list.
  EXPECT_FALSE(state.hasComplexBundles());
  EXPECT_EQ(users(state.currentBundle()), (std::vector<std::string>{"@a:x", "@b:x"}));
  EXPECT_EQ(state.getClientIndexByMatrixId("@b:x"), 1);
  EXPECT_EQ(state.getClientIndexByMatrixId("@z:x"), -1);

  testing::LogCapture logs;
  // Added after the state was built, so it is a working client that the state does not know.
  auto stranger = add("@s:x");
  state.setActiveClient(stranger);
  EXPECT_EQ(logs.titles(matrix::Level::warning), std::vector<std::string>{"Tried to set an unknown client @s:x as active"});
  EXPECT_EQ(state.activeClientIndex(), -1);
  EXPECT_FALSE(state.isOwnAccountDevice("@a:x", "")) << "a client without encryption has no key to match";

  state.setAppInForeground(false);
  EXPECT_EQ(a->presenceForSync, matrix::PresenceType::unavailable);
  EXPECT_EQ(b->presenceForSync, matrix::PresenceType::unavailable);
  state.setAppInForeground(true);
  // Returning to the foreground clears the presence instead of setting it to online.
  EXPECT_FALSE(a->presenceForSync);
}

TEST_F(MatrixStateBundlesTest, TheActiveClientStaysActiveWhenAnAccountBeforeItSignsOut) {
  testing::LogCapture logs;
  auto a = add("@a:x");
  auto b = add("@b:x");
  auto c = add("@c:x");
  // A log-out rewrites the stored client names, so this test passes a real store where its
  // neighbours pass null.
  MatrixState state({a, b, c}, PreferencesStore::load(dir.path() / "preferences.json"));
  state.setActiveClient(c);
  int activeChanges = 0;
  state.signal_activeClientChanged().connect([&] { ++activeChanges; });
  // The log-out is fed into the client's stream directly, since there is no server to log out
  // from.
  a->loginStateStream.add(matrix::LoginState::loggedOut);
  testing::pumpEventQueue();
  EXPECT_EQ(state.clients().size(), 2u);
  // c slides from index 2 to 1 when a leaves. A state that remembered just the number would now
  // point past the end.
  EXPECT_EQ(state.client(), c);
  EXPECT_EQ(activeChanges, 0);
}

TEST(MatrixStateLocation, TheActiveRoomIsThePartAfterRooms) {
  struct Case {
    const char* location;
    std::optional<std::string> roomId;
  };
  // "/roomsx/!a" shows that the whole first part must match and not just its beginning, and
  // "/rooms" alone gives no id instead of an empty one.
  for (const auto& c : {Case{"/rooms/!abc:x/details", "!abc:x"}, Case{"/rooms/!abc:x", "!abc:x"},
                        Case{"/rooms", std::nullopt}, Case{"/roomsx/!a", std::nullopt}, Case{"/home", std::nullopt}}) {
    EXPECT_EQ(MatrixState::activeRoomIdOf(c.location), c.roomId) << c.location;
  }
}

}  // namespace
}  // namespace tandrel::app
