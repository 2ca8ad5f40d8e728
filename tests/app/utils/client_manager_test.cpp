/*
 * Tests how the stored list of client names becomes a set of Matrix clients, and how that list is
 * repaired and edited. Each test prepares the preferences store, lets the manager build the
 * clients, and compares the result with the names left in the store. The list and the databases
 * are separate: a name can be dropped while its database file remains. Settings are read when a
 * client is created, so tests change them beforehand.
 */
#include "app/utils/client_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"
#include "app/utils/preferences_store.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::app {
namespace {

using matrix::Level;
using testing::runUntilComplete;

// Adds a view of the stored names and a log capture to the keyring fixture, so that a test can
// compare the clients, the list and the warnings.
class ClientManagerTest : public testing::KeyringAccountsTest {
 protected:
  std::optional<std::vector<std::string>> names() const {
    // An absent list gives no value, which the tests can tell apart from an empty list.
    return store->getStringList(ClientManager::clientNamespace);
  }
  static std::vector<std::string> namesOf(const std::vector<std::shared_ptr<matrix::Client>>& clients) {
    std::vector<std::string> names;
    for (const auto& client : clients) names.push_back(client->clientName);
    return names;
  }

  testing::LogCapture logs;
};

TEST_F(ClientManagerTest, AnEmptyStoreGivesOneDefaultAccountWhoseNameIsWrittenFirst) {
  auto clients = getClients();
  EXPECT_EQ(namesOf(clients), std::vector<std::string>{"TandrelChat linux"});
  EXPECT_EQ(names(), std::vector<std::string>{"TandrelChat linux"});
  EXPECT_FALSE(clients[0]->isLogged()) << "a single account that is not signed in stays, for the sign-in pages";
  EXPECT_TRUE(std::filesystem::exists(environment().supportFolder / "TandrelChat linux.sqlite"));
  EXPECT_TRUE(notices().empty());
}

TEST_F(ClientManagerTest, ARepeatedNameGivesOneClient) {
  const auto a = clientName("a");
  // The same name is stored twice. Two clients would share one database, so only one is made,
  // while the list keeps both entries.
  runUntilComplete(store->setStringList(std::string(ClientManager::clientNamespace), {a, a}));
  EXPECT_EQ(namesOf(getClients()), std::vector<std::string>{a});
  EXPECT_EQ(names(), (std::vector<std::string>{a, a})) << "a single account changes nothing in the list";
}

TEST_F(ClientManagerTest, AStoredListThatIsNoListIsRemovedAndTheDefaultAccountMade) {
  // A plain string under the key that should hold a list. It must lead to a warning and a fresh
  // default account, not to a failed start.
  runUntilComplete(store->setString(std::string(ClientManager::clientNamespace), "garbage"));
  EXPECT_EQ(namesOf(getClients(false)), std::vector<std::string>{"TandrelChat linux"});
  EXPECT_EQ(names(), std::vector<std::string>{"TandrelChat linux"});
  EXPECT_EQ(logs.titles(Level::warning), std::vector<std::string>{"Client names in store are corrupted"});
}

TEST_F(ClientManagerTest, OfSeveralAccountsThoseNotSignedInAreDroppedWithTheirNames) {
  const auto signedIn = signedInAccount("signedin", alice);
  const auto signedOut = clientName("signedout");
  // The signed-out account comes first, so the result cannot come from simply keeping the first
  // entry.
  runUntilComplete(store->setStringList(std::string(ClientManager::clientNamespace), {signedOut, signedIn}));

  auto clients = getClients();
  ASSERT_EQ(namesOf(clients), std::vector<std::string>{signedIn});
  EXPECT_TRUE(clients[0]->isLogged());
  EXPECT_EQ(clients[0]->userID, "@alice:localhost");
  EXPECT_EQ(names(), std::vector<std::string>{signedIn});
  EXPECT_TRUE(std::filesystem::exists(databasePath(signedOut))) << "its database stays";
}

TEST_F(ClientManagerTest, TheClientHasTheAppsOptions) {
  struct Case {
    std::string shareKeysWith;
    matrix::ShareKeysWith expected;
  };
  // Only the bare names are recognised. The form with the type in front, like any unknown text,
  // falls back to sharing with all.
  for (const auto& c : {Case{"all", matrix::ShareKeysWith::all},
                        Case{"crossVerifiedIfEnabled", matrix::ShareKeysWith::crossVerifiedIfEnabled},
                        Case{"crossVerified", matrix::ShareKeysWith::crossVerified},
                        Case{"directlyVerifiedOnly", matrix::ShareKeysWith::directlyVerifiedOnly},
                        Case{"ShareKeysWith.crossVerified", matrix::ShareKeysWith::all},
                        Case{"nonsense", matrix::ShareKeysWith::all}}) {
    EXPECT_EQ(ClientManager::shareKeysWithFromName(c.shareKeysWith), c.expected) << c.shareKeysWith;
  }

  // Both settings are set before the client is created, with values that can be recognised in its
  // options: the number 42 becomes 42 seconds.
  runUntilComplete(AppSettings::shareKeysWith.setItem("crossVerified"));
  runUntilComplete(AppSettings::sendTimelineEventTimeout.setItem(42));
  auto client = createClient(clientName("options"));
  EXPECT_EQ(client->shareKeysWith, matrix::ShareKeysWith::crossVerified);
  EXPECT_EQ(client->sendTimelineEventTimeout, std::chrono::seconds(42));
  EXPECT_EQ(client->defaultNetworkRequestTimeout, std::chrono::seconds(1800));
  EXPECT_EQ(client->supportedLoginTypes, (std::set<std::string>{"m.login.password", "m.login.sso"}));
  EXPECT_TRUE(client->enableDehydratedDevices);
  // These event types are not in the core Matrix specification, so the app has to register them as
  // important itself.
  EXPECT_TRUE(client->isImportantStateEvent("im.ponies.room_emotes"));
  EXPECT_TRUE(client->isImportantStateEvent("org.matrix.msc3401.call.member"));
  EXPECT_TRUE(client->onSoftLogout);

  // With the setting off, the new client has no soft logout handler, so the handler depends on the
  // setting at creation.
  runUntilComplete(AppSettings::enableSoftLogout.setItem(false));
  auto withoutRefresh = createClient(clientName("norefresh"));
  EXPECT_FALSE(withoutRefresh->onSoftLogout) << "its sign-in asks for no refresh token";
}

TEST_F(ClientManagerTest, NamesAreAddedAtTheEndAndRemovedOnceEach) {
  // Removing a name that is not there does not fail, and it leaves an empty list behind.
  runUntilComplete(ClientManager::removeClientNameFromStore("x", store));
  EXPECT_EQ(names(), std::vector<std::string>{});
  // Adding does not check for duplicates, so "a" is stored twice.
  for (const auto* name : {"a", "b", "a"}) runUntilComplete(ClientManager::addClientNameToStore(name, store));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "a"}));
  // One removal takes out just the first match: a, b, a becomes b, a.
  runUntilComplete(ClientManager::removeClientNameFromStore("a", store));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace tandrel::app
