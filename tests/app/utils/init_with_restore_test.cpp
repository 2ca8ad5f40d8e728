/*
 * Runs initWithRestore on clients whose stored session is good, absent or broken, and checks what
 * becomes of the session backup in the keyring. A good start writes the backup, a signed-out start
 * leaves an existing entry alone, and a broken start signs in from the entry or fails with a
 * notice that the session is lost. Client and backup are tied together by the client name, from
 * which sessionBackupEntry makes the keyring key. The last test covers the text form of the backup
 * without a client.
 */
#include "app/utils/init_with_restore.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/log_capture.hpp"

namespace tandrel::app {
namespace {

using matrix::Level;
using nlohmann::json;
using testing::runUntil;
using testing::runUntilComplete;

class InitWithRestoreTest : public testing::KeyringAccountsTest {
 protected:
  // Empty if the keyring has no entry; an entry that is not JSON makes the parse throw.
  std::optional<json> backupOf(const std::string& name) {
    auto stored = runUntilComplete(keyring->read(sessionBackupEntry(name)));
    if (!stored) return std::nullopt;
    return json::parse(*stored);
  }
  // A store whose session cannot be restored: its token is alice's, its user
  // someone else.
  std::shared_ptr<matrix::Client> clientWithBrokenSession(const std::string& name) {
    const auto session = hs.signIn(alice);
    auto client = createClient(name);
    matrix::ClientRecord record;
    record.homeserverUrl = hs.homeserver().toString();
    record.token = session.accessToken;
    record.userId = "@mallory:localhost";
    // Written straight to the database, so the mismatched record is already stored when
    // initWithRestore starts the client.
    runUntilComplete(client->database()->storeClient(record));
    return client;
  }
  // A backup of a new session of alice on device "BACKUPDEV".
  SessionBackup backupOfAlice() {
    const auto session = hs.signIn(alice, "BACKUPDEV");
    return {.accessToken = session.accessToken,
            .userId = session.userId,
            .homeserver = hs.homeserver().toString(),
            .deviceId = session.deviceId};
  }

  testing::LogCapture logs;
};

TEST_F(InitWithRestoreTest, ASignedInStartWritesTheBackup) {
  for (const auto& deviceName : {std::optional<std::string>("Laptop"), std::optional<std::string>()}) {
    // Each round has its own account name, so the second cannot pass on the entry the first one
    // left.
    const auto name = signedInAccount(deviceName ? "named" : "unnamed", alice, deviceName);
    auto client = createClient(name);
    runUntilComplete(initWithRestore(client));
    ASSERT_TRUE(client->isLogged());
    // Waits for the entry instead of expecting it to be there as soon as initWithRestore
    // completes.
    runUntil([&] { return backupOf(name).has_value(); });
    const auto backup = *backupOf(name);
    // The whole object is compared: olm_account must be present as null, while device_name must be
    // absent if the account has none.
    json expected = {{"olm_account", nullptr},
                     {"access_token", *client->bearerToken},
                     {"user_id", "@alice:localhost"},
                     {"homeserver", hs.homeserver().toString()},
                     {"device_id", *client->deviceID}};
    if (deviceName) expected["device_name"] = *deviceName;
    EXPECT_EQ(backup, expected);
  }
  EXPECT_TRUE(notices().empty());
}

TEST_F(InitWithRestoreTest, AStartWithoutSessionTouchesNothing) {
  const auto name = clientName("signedout");
  // Not a usable backup, but recognisable, so overwriting or deleting it would show.
  runUntilComplete(keyring->write(sessionBackupEntry(name), "{\"kept\": true}"));
  auto client = createClient(name);
  runUntilComplete(initWithRestore(client));
  EXPECT_FALSE(client->isLogged());
  // Lets queued work run first, so that a late write to the keyring would still be caught.
  testing::pumpEventQueue();
  EXPECT_EQ(backupOf(name), json({{"kept", true}}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(InitWithRestoreTest, AFailedStartIsRestoredFromTheBackupWithOneNotice) {
  const auto name = clientName("restored");
  auto client = clientWithBrokenSession(name);
  const auto backup = backupOfAlice();
  runUntilComplete(keyring->write(sessionBackupEntry(name), backup.toString()));

  runUntilComplete(initWithRestore(client));
  EXPECT_TRUE(client->isLogged());
  // The broken record sets no device id, so this one can only have come from the backup.
  EXPECT_EQ(client->deviceID, "BACKUPDEV");
  EXPECT_EQ(client->bearerToken, backup.accessToken);
  auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "An error occured while init the app");
  EXPECT_TRUE(told[0].body.starts_with("The app now tries to restore your session from the backup.")) << told[0].body;
}

TEST_F(InitWithRestoreTest, WithoutAUsableBackupTheSessionIsLost) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    // True where an entry exists but cannot be used; having no entry at all is not logged as a
    // failed restore.
    bool restoreFailureLogged;
  };
  // Starts from a complete backup, so the access token is the only thing wrong with it.
  auto withoutToken = json::parse(backupOfAlice().toString());
  withoutToken.erase("access_token");
  const Case cases[] = {
      {"no backup", std::nullopt, false},
      {"no access token", withoutToken.dump(), true},
      {"no JSON", "{", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by the rounds: without this, the "no JSON" round would also count the
    // message of the round before and find 2 instead of 1.
    logs.clear();
    const auto name = clientName("lost" + std::to_string(n++));
    auto client = clientWithBrokenSession(name);
    if (c.entry) runUntilComplete(keyring->write(sessionBackupEntry(name), *c.entry));

    // Here the error reaches the caller, whereas a start that the backup rescues completes
    // normally.
    EXPECT_ANY_THROW(runUntilComplete(initWithRestore(client)));
    EXPECT_FALSE(client->isLogged());
    auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].body.starts_with("Your session is lost.")) << told[0].body;
    const auto wtf = logs.titles(Level::wtf);
    EXPECT_EQ(std::count(wtf.begin(), wtf.end(), "Restore client failed!"), c.restoreFailureLogged ? 1 : 0);
  }
}

TEST_F(InitWithRestoreTest, DeletingRemovesTheEntry) {
  const auto name = clientName("deleted");
  runUntilComplete(keyring->write(sessionBackupEntry(name), backupOfAlice().toString()));
  runUntilComplete(deleteSessionBackup(name));
  EXPECT_FALSE(backupOf(name));
}

TEST(SessionBackupText, ReadsWhatItWritesAndRefusesMissingOrWrongRequiredKeys) {
  const SessionBackup backup{.olmAccount = "pickle", .accessToken = "t", .userId = "@a:b", .homeserver = "https://b",
                             .deviceId = "D", .deviceName = "N", .pickleKey = "k"};
  const auto back = SessionBackup::fromJsonString(backup.toString());
  // Comparing the texts covers all the fields at once.
  EXPECT_EQ(back.toString(), backup.toString());
  // ordered_json keeps the order of the text; plain json sorts its keys and would put
  // "access_token" first whatever was written.
  EXPECT_EQ(nlohmann::ordered_json::parse(backup.toString()).begin().key(), "olm_account") << "keys in their order";
  // Each text has one fault: no token, a number as token, no user id, no homeserver.
  for (const char* text : {R"({"user_id":"@a:b","homeserver":"h"})", R"({"access_token":1,"user_id":"@a:b","homeserver":"h"})",
                           R"({"access_token":"t","homeserver":"h"})", R"({"access_token":"t","user_id":"@a:b"})"}) {
    EXPECT_ANY_THROW(SessionBackup::fromJsonString(text)) << text;
  }
  // A null olm_account reads the same as a missing one, and device_id may be left out.
  const auto minimal = SessionBackup::fromJsonString(R"({"access_token":"t","user_id":"@a:b","homeserver":"h","olm_account":null})");
  EXPECT_FALSE(minimal.olmAccount);
  EXPECT_FALSE(minimal.deviceId);
}

}  // namespace
}  // namespace tandrel::app
