// A client's encryption against the stateful homeserver: the account it
// creates, the keys it keeps on the server, and what its store holds of it
// across answers, restarts and token refreshes.

#include <gtest/gtest.h>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Client;

// Each test signs in, runs init through initWith(), waits in settle() until upload and store
// agree, and only then acts. The store file and the keyring belong to the fixture and outlive any
// one client, so what a client reads after reopen() is what the one before it had persisted.
class ClientEncryptionTest : public ::testing::Test {
 protected:
  ClientEncryptionTest() {
    matrix::olm::initOlmLibrary();
    alice = hs.addUser("@alice:localhost", "wonderland");
    open();
  }
  // Disposes the client while the homeserver is still there, then moves the fake clock on an hour,
  // so that timers still pending come due before the members are destroyed.
  ~ClientEncryptionTest() override {
    close();
    clock.advance(1h);
    pumpEventQueue();
  }

  // Builds a client over the same file and keyring each time. It is not signed in yet: the test
  // still has to call init, with a session's tokens or, after a restart, without arguments.
  void open() {
    sqlite = matrix::SqliteDatabase::open(dir.file("account.sqlite"));
    auto store = runUntilComplete(
        matrix::MatrixSdkDatabase::init("account", sqlite, std::nullopt, 0, keyring));
    client = std::make_shared<Client>("test", store);
    client->homeserver = hs.homeserver();
    // A running sync loop would bring key counts of its own and could start uploads, while the
    // tests expect exact upload counts.
    client->backgroundSync = false;
  }
  // Does nothing without a client, so it may run twice. The client is disposed before its database
  // handle is let go.
  void close() {
    if (!client) return;
    runUntilComplete(client->dispose());
    client.reset();
    sqlite.reset();
  }
  void reopen() {
    close();
    open();
  }
  void initWith(const FakeSession& session) {
    Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newRefreshToken = session.refreshToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    runUntilComplete(client->init(std::move(arguments)));
  }
  std::optional<std::string> storedAccount() {
    const auto record = runUntilComplete(client->database()->getClient());
    if (!record || !record->contains("olm_account")) return std::nullopt;
    return record->at("olm_account");
  }
  // Until no upload runs and the store (and the keyring, whose mirror wins
  // on read) holds the account the encryption holds.
  void settle() {
    const auto& encryption = *client->encryption();
    runUntil([&] {
      // Both halves are needed: an upload in flight can still change the account after a match,
      // and a finished upload may have its account not yet written.
      return !encryption.olmManager().uploadInFlight() &&
             storedAccount() == encryption.pickledOlmAccount();
    });
  }

  std::int64_t serverCount(const FakeSession& session) {
    return keys.oneTimeKeyCount(session.userId, session.deviceId);
  }
  // The fallback key is reported as unused, so the one-time key count is the only thing in this
  // answer that can call for an upload.
  matrix::SyncUpdate countsAnswer(std::int64_t count) {
    return matrix::record::read<matrix::SyncUpdate>(nlohmann::json{
        {"next_batch", "counts"},
        {"device_one_time_keys_count", {{"signed_curve25519", count}}},
        {"device_unused_fallback_key_types", {"signed_curve25519"}}});
  }

  // Declared first and so destroyed last: the fake clock is in place before the homeserver and the
  // clients exist, and outlasts them.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  TempDir dir;
  std::shared_ptr<FakeSecureStorage> keyring = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<matrix::SqliteDatabase> sqlite;
  std::shared_ptr<Client> client;
  FakeUser alice;
};

TEST_F(ClientEncryptionTest, ANewAccountUploadsSignedDeviceKeysTopsUpAndSurvivesARestart) {
  const auto session = hs.signIn(alice);
  initWith(session);
  const auto encryption = client->encryption();
  ASSERT_TRUE(encryption && encryption->enabled());
  // Nothing is encrypted until room keys can reach the other devices.
  EXPECT_EQ(client->roomEventEncryption->canEncrypt(), encryption->keyManager().canShareRoomKeys());

  const auto deviceKeys = keys.deviceKeys(alice.id, session.deviceId);
  ASSERT_TRUE(deviceKeys.is_object());
  EXPECT_EQ(deviceKeys.at("keys").at("ed25519:" + session.deviceId), encryption->fingerprintKey());
  EXPECT_EQ(deviceKeys.at("keys").at("curve25519:" + session.deviceId), encryption->identityKey());
  EXPECT_TRUE(matrix::encryption::OlmManager::checkJsonSignature(
      *encryption->fingerprintKey(), deviceKeys, alice.id, session.deviceId));
  EXPECT_EQ(keys.fallbackKeys(alice.id, session.deviceId).size(), 1u);

  // The first answer reported none: two thirds of libolm's 100 follow it.
  runUntil([&] { return serverCount(session) == 66; });
  // One upload publishes the device keys and the fallback key, the second brings the 66 one-time
  // keys.
  EXPECT_EQ(keys.uploads, 2);
  for (const auto& [id, key] : keys.oneTimeKeys(alice.id, session.deviceId)) {
    EXPECT_TRUE(matrix::encryption::OlmManager::checkJsonSignature(
        *encryption->fingerprintKey(), key, alice.id, session.deviceId))
        << id;
  }
  settle();

  // Enough keys and an unused fallback key: the next answer uploads nothing.
  runUntilComplete(client->database()->transaction(
      [this, update = countsAnswer(66)]() -> async::Future<void> {
        co_await client->processSyncAnswer(update);
      }));
  pumpEventQueue();
  EXPECT_EQ(keys.uploads, 2);

  const auto identity = encryption->identityKey();
  reopen();
  // No tokens are passed, so both the session and the account have to come from the store.
  runUntilComplete(client->init());
  pumpEventQueue();
  EXPECT_EQ(client->encryption()->identityKey(), identity);
  EXPECT_EQ(keys.uploads, 2) << "the restored account published everything before";
}

TEST_F(ClientEncryptionTest, AnAnswerRefusedAfterTheOneTimeKeyStepKeepsTheAccountAndItsRetryUploadsOnce) {
  const auto session = hs.signIn(alice);
  initWith(session);
  runUntil([&] { return serverCount(session) == 66; });
  settle();
  const auto uploads = keys.uploads;
  const auto held = client->encryption()->pickledOlmAccount();
  const auto keyringBefore = keyring->entries;

  // The throw comes after processSyncAnswer has finished, so the transaction fails when the key
  // step has already run. A count of 10 does call for new keys, so an upload here would show.
  auto refused = client->database()->transaction(
      [this, update = countsAnswer(10)]() -> async::Future<void> {
        co_await client->processSyncAnswer(update);
        throw std::runtime_error("disk full");
      });
  failureOf<std::runtime_error>(std::move(refused));
  pumpEventQueue();
  EXPECT_EQ(keys.uploads, uploads);
  EXPECT_TRUE(client->encryption()->pickledOlmAccount() == held);
  EXPECT_TRUE(storedAccount() == held);
  // The keyring is compared by itself because its mirror wins on read: a new account left there
  // would replace the old one at the next start.
  EXPECT_TRUE(keyring->entries == keyringBefore);

  runUntilComplete(client->database()->transaction(
      [this, update = countsAnswer(10)]() -> async::Future<void> {
        co_await client->processSyncAnswer(update);
      }));
  runUntil([&] { return keys.uploads == uploads + 1; });
  settle();
  pumpEventQueue();
  EXPECT_EQ(keys.uploads, uploads + 1) << "once";
  // The answer claimed 10 keys, so 66 - 10 = 56 are made. The server really still held its 66,
  // which gives 122.
  EXPECT_EQ(serverCount(session), 66 + 56);
}

TEST_F(ClientEncryptionTest, ATokenRefreshAfterAKeyUploadKeepsTheNewAccount) {
  const auto session = hs.signIn(alice, std::nullopt, true);
  initWith(session);
  runUntil([&] { return serverCount(session) == 66; });
  settle();
  const auto afterUpload = client->encryption()->pickledOlmAccount();

  // The refresh changes the token in the client's record. If it wrote back the account known at
  // init, the one-time keys uploaded since would have no private halves in the store.
  runUntilComplete(client->refreshAccessToken());
  EXPECT_NE(runUntilComplete(client->database()->getClient())->at("token"), session.accessToken);
  EXPECT_TRUE(storedAccount() == afterUpload) << "not the account init began with";

  reopen();
  runUntilComplete(client->init());
  EXPECT_TRUE(client->encryption()->pickledOlmAccount() == afterUpload);
}

}  // namespace
}  // namespace tandrel::testing
