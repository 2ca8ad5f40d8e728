// The crypto identity through the bootstrap, on the stateful homeserver: a
// fresh account set up from scratch, a second device restored by recovery
// key or passphrase, wrong texts, an account-data echo that never comes,
// the bootstrap's own analysis of which keys hold which secrets, secrets
// moved between keys, and secrets shared between two own devices.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/bootstrap.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/crypto_setup_extension.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_key_backup.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {
namespace {

using matrix::CryptoIdentityState;
using matrix::encryption::Bootstrap;
using matrix::encryption::BootstrapBadStateException;
using matrix::encryption::BootstrapState;
using matrix::encryption::InvalidPassphraseException;
using nlohmann::json;

// The flags are set by position, so these constants depend on the order of the fields in
// CryptoIdentityState. This one leaves all four false.
constexpr CryptoIdentityState kNothing{};
constexpr CryptoIdentityState kEverything{true, true, true, true};
// What a new device sees once another one has set up the account: the first flag alone is false,
// and restoring on this device turns it true.
constexpr CryptoIdentityState kSetUpElsewhere{false, true, true, true};

// Works on a copy, so the caller keeps the spaced form as well.
std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Tests create Alice's devices as they need them, run the set-up or the restore on one, and
// compare stateOf() before and after. The devices share one fake server and clock, so what one
// uploads can reach the others through sync.
class CryptoIdentityTest : public ::testing::Test {
 protected:
  CryptoIdentityTest() { matrix::olm::initOlmLibrary(); }
  ~CryptoIdentityTest() override {
    // Runs while the server and the clock still exist: the devices are closed first, then waits of
    // less than two hours run out.
    for (auto& device : devices) device->close();
    clock.advance(std::chrono::hours(2));
    pumpEventQueue();
  }

  // A new signed-in device of Alice whose sync loop runs on its own.
  TestDevice& newDevice() {
    // Each device lives behind its own pointer, so the references handed out here stay valid when
    // the vector grows. The names count up from "alice-0".
    devices.push_back(std::make_unique<TestDevice>(hs, alice, dir, "alice-" + std::to_string(devices.size())));
    auto& device = *devices.back();
    device.init();
    device.answerAuthWith("a");
    device.client->setBackgroundSync(true);
    return device;
  }
  CryptoIdentityState stateOf(TestDevice& device) {
    return runUntilComplete(matrix::getCryptoIdentityState(*device.client));
  }
  // A device judges signatures by the key lists it has loaded, so tests call this after something
  // was signed and before they ask about trust.
  void refreshOwnKeys(TestDevice& device) { runUntilComplete(device.client->updateUserDeviceKeys({alice.id})); }

  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  FakeKeyBackup backup{hs};
  TempDir dir;
  FakeUser alice = hs.addUser("@alice:localhost", "a");
  FakeUser bob = hs.addUser("@bob:localhost", "b");
  std::vector<std::unique_ptr<TestDevice>> devices;
};

TEST_F(CryptoIdentityTest, AFreshAccountIsSetUpWithARecoveryKeyAndEveryFlag) {
  auto& device = newDevice();
  EXPECT_EQ(stateOf(device), kNothing);
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  EXPECT_EQ(recoveryKey.size(), 59u);
  EXPECT_TRUE(recoveryKey.starts_with("Es"));
  EXPECT_EQ(stateOf(device), kEverything);

  auto& encryption = device.encryption();
  auto& ssss = encryption.ssss();
  // open() below names no key, so a default key has to exist.
  ASSERT_TRUE(ssss.defaultKeyId());
  auto opened = ssss.open();
  // The returned text must open the storage by itself; the secrets read from `opened` below show
  // that it does.
  runUntilComplete(opened.unlock({.recoveryKey = recoveryKey, .postUnlock = false}));
  EXPECT_EQ(keys.crossSigningAuth.challenges, 1) << "the upload asked for the password";
  EXPECT_FALSE(runUntilComplete(opened.getStored(matrix::encryption::kMasterSecret)).empty());
  const auto version = backup.currentVersion(alice.id);
  ASSERT_EQ(version, "1");
  const auto record = backup.versionRecord(alice.id, *version).value();
  EXPECT_EQ(record.at("algorithm"), "m.megolm_backup.v1.curve25519-aes-sha2");
  const auto backupKey = runUntilComplete(opened.getStored("m.megolm_backup.v1"));
  // Follows the chain to its end: the recovery key opens the storage, the storage holds the
  // backup's private key, and the public key derived from that must be the one in the server's
  // backup record.
  EXPECT_EQ(matrix::olm::PkDecryption::fromPrivateKey(backupKey).publicKey(),
            record.at("auth_data").at("public_key").get<std::string>());
  // This device signed the new master key, which the server now holds.
  const auto master = keys.crossSigningKey(alice.id, "master");
  ASSERT_TRUE(master.is_object());
  EXPECT_TRUE(master.at("signatures").at(alice.id).contains("ed25519:" + device.session.deviceId));
  refreshOwnKeys(device);
  EXPECT_TRUE(encryption.crossSigning().isSelfSigned());
}

TEST_F(CryptoIdentityTest, ASecondDeviceRestoresByRecoveryKeyWithOrWithoutSpacesAndSelfSigns) {
  auto& first = newDevice();
  const auto recoveryKey = runUntilComplete(matrix::initCryptoIdentity(*first.client));
  for (const auto& text : {recoveryKey, withoutSpaces(recoveryKey)}) {
    SCOPED_TRACE(text);
    // A new device for each form of the key, because a device can be connected once; the second
    // attempt at the end of the round is refused.
    auto& second = newDevice();
    EXPECT_EQ(stateOf(second), kSetUpElsewhere);
    runUntilComplete(matrix::restoreCryptoIdentity(*second.client, text));
    EXPECT_EQ(stateOf(second), kEverything);
    refreshOwnKeys(second);
    EXPECT_TRUE(second.encryption().crossSigning().isSelfSigned());
    refreshOwnKeys(first);
    EXPECT_TRUE(first.client->userDeviceKeys.at(alice.id).deviceKeys.at(second.session.deviceId).crossSigned())
        << "the first device trusts the second";
    try {
      runUntilComplete(matrix::restoreCryptoIdentity(*second.client, text));
      FAIL() << "restored twice";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "Crypto identity is already connected. Please check with `Client.getCryptoIdentityState()`.");
    }
  }
}

TEST_F(CryptoIdentityTest, APassphraseRestoresAndAWrongOneChangesNoFlag) {
  auto& first = newDevice();
  runUntilComplete(matrix::initCryptoIdentity(*first.client, std::string("correct horse battery staple")));
  auto& second = newDevice();
  // A well-formed recovery key, 32 bytes of value 7, that was never used here. With the wrong
  // passphrase beside it, both kinds of input are tried.
  const auto otherKey = matrix::encryption::SSSS::encodeRecoveryKey(std::vector<std::uint8_t>(32, 7));
  for (const auto& wrong : {std::string("wrong horse"), otherKey}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(runUntilComplete(matrix::restoreCryptoIdentity(*second.client, wrong)), InvalidPassphraseException);
    EXPECT_EQ(stateOf(second), kSetUpElsewhere);
  }
  EXPECT_EQ(keys.signatureUploads.size(), 1u) << "only the first device's own signatures";
  // The same device again: the failed attempts left nothing behind that stands in the way of the
  // right passphrase.
  runUntilComplete(matrix::restoreCryptoIdentity(*second.client, "correct horse battery staple"));
  EXPECT_EQ(stateOf(second), kEverything);
}

TEST_F(CryptoIdentityTest, ASetUpAgainReplacesTheKeySoTheOldRecoveryKeyNoLongerFits) {
  auto& device = newDevice();
  const auto first = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  const auto firstKeyId = device.encryption().ssss().defaultKeyId();
  // Run on a device that is already connected: unlike a second restore, a second set-up is not
  // refused but starts over with new keys.
  const auto second = runUntilComplete(matrix::initCryptoIdentity(*device.client));
  EXPECT_NE(first, second);
  EXPECT_NE(device.encryption().ssss().defaultKeyId(), firstKeyId);
  EXPECT_EQ(backup.currentVersion(alice.id), "2") << "a new backup version";
  // This opens the new default key, which the first recovery key does not fit.
  auto opened = device.encryption().ssss().open();
  EXPECT_THROW(runUntilComplete(opened.unlock({.recoveryKey = first})), InvalidPassphraseException);
  EXPECT_EQ(stateOf(device), kEverything);
}

TEST_F(CryptoIdentityTest, RestoringAnAccountNeverSetUpSaysSo) {
  auto& device = newDevice();
  try {
    // The text does not matter here, since there is nothing it could unlock; the message says so
    // instead of calling the passphrase wrong.
    runUntilComplete(matrix::restoreCryptoIdentity(*device.client, "anything"));
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Crypto identity is not initalized. Please check with `Client.getCryptoIdentityState()` first and "
                 "run `Client.initCryptoIdentity()` once for this account.");
  }
}

TEST_F(CryptoIdentityTest, ASetUpWhoseEchoNeverComesFailsAfterTheBound) {
  auto& device = newDevice();
  device.client->setBackgroundSync(false);
  // The loop is switched off and the pass under way is ended, so no sync can bring back the
  // account data that the set-up writes.
  runUntilComplete(device.client->abortSync());
  auto setUp = matrix::initCryptoIdentity(*device.client);
  pumpEventQueue();
  // All that could run has run, and the set-up is still waiting. It takes the clock to end it.
  EXPECT_FALSE(setUp.isDone());
  clock.advance(matrix::encryption::SSSS::kAccountDataEchoLimit);
  try {
    runUntilComplete(setUp);
    FAIL() << "a set-up without its echo succeeded";
  } catch (const async::TimeoutException& error) {
    EXPECT_NE(std::string(error.what()).find("from sync after setAccountData."), std::string::npos) << error.what();
  }
}

TEST_F(CryptoIdentityTest, TheBootstrapAsksForTheKeysThatHoldTheFewestSecretsFirst) {
  auto& device = newDevice();
  // The values just have to be present: this test looks at which keys hold a secret and does not
  // decrypt one.
  const auto entry = json{{"iv", "aXY"}, {"ciphertext", "Y2lwaGVy"}, {"mac", "bWFj"}};
  const auto description = json{{"algorithm", matrix::encryption::kSecretStorageAlgorithm}};
  matrix::SyncUpdate update;
  // K1 holds a, b and c, K2 holds a, and K3 holds c. A key counts as known when it has a
  // description, which K9 lacks.
  update.accountData = std::vector<matrix::BasicEvent>{
      {"m.secret_storage.key.K1", description},
      {"m.secret_storage.key.K2", description},
      {"m.secret_storage.key.K3", description},
      {"org.example.a", {{"encrypted", {{"K1", entry}, {"K2", entry}}}}},
      {"org.example.b", {{"encrypted", {{"K1", entry}}}}},
      {"org.example.c", {{"encrypted", {{"K1", entry}, {"K3", entry}}}}},
      // Under an unknown key only: a bad secret.
      {"org.example.d", {{"encrypted", {{"K9", entry}}}}},
      {"org.example.e", {{"encrypted", json::object()}}},
  };
  // Fed straight into the client, so the server knows nothing of these secrets.
  runUntilComplete(device.client->handleSync(std::move(update)));

  std::vector<BootstrapState> states;
  // The callback already runs while the bootstrap is being created, so `states` has its first
  // entry when the call returns.
  auto bootstrap = device.encryption().bootstrap([&](Bootstrap& run) { states.push_back(run.state()); });
  EXPECT_EQ(states, std::vector<BootstrapState>{BootstrapState::askWipeSsss});
  auto analysis = bootstrap->analyzeSecrets();
  EXPECT_EQ(analysis.size(), 4u) << "an empty map is neither analysed nor bad";
  // A bad secret stays in the analysis with an empty set of keys, which is how it differs from a
  // secret that was left out.
  EXPECT_EQ(analysis.at("org.example.d"), std::set<std::string>{});
  EXPECT_EQ(bootstrap->badSecrets(), std::set<std::string>{"org.example.d"});
  analysis.at("org.example.a").clear();
  EXPECT_EQ(bootstrap->analyzeSecrets().at("org.example.a").size(), 2u) << "each analysis is a copy";
  // K1 holds three secrets, K2 and K3 one each. The key with the lowest count is returned, and the
  // tie goes to K2.
  EXPECT_EQ(Bootstrap::mostUsedKey(bootstrap->analyzeSecrets()), "K2");
  // Each key taken settles the secrets it holds, and the rest is counted again. K2 settles a,
  // leaving b under K1 and c under K1 and K3. K3 now has the lower count and settles c, and K1
  // remains for b. The bad secret asks for no key.
  EXPECT_EQ(bootstrap->allNeededKeys(), (std::vector<std::string>{"K2", "K3", "K1"}));

  // Answers out of turn change nothing.
  try {
    bootstrap->unlockedSsss();
    FAIL();
  } catch (const BootstrapBadStateException& error) {
    EXPECT_STREQ(error.what(), "BootstrapBadStateException: Wrong State");
  }
  // This answer is asynchronous, so its refusal arrives through the future, where unlockedSsss()
  // throws at once.
  EXPECT_THROW(runUntilComplete(bootstrap->askSetupCrossSigning()), BootstrapBadStateException);
  EXPECT_EQ(bootstrap->state(), BootstrapState::askWipeSsss);
  // Bad secrets, not ignored: the run ends in error, and stays there.
  bootstrap->wipeSsss(false);
  // Declining to wipe leads to this question because org.example.d is bad.
  EXPECT_EQ(bootstrap->state(), BootstrapState::askBadSsss);
  bootstrap->ignoreBadSecrets(false);
  EXPECT_EQ(bootstrap->state(), BootstrapState::error);
  // The run ended by a decision and not by an exception, so there is none to report.
  EXPECT_EQ(bootstrap->error(), nullptr);
  EXPECT_EQ(states.back(), BootstrapState::error);
  EXPECT_EQ(matrix::encryption::toString(bootstrap->state()), "BootstrapState.error");

  // A default key that holds secrets comes first; one that holds none
  // is not needed.
  for (const auto& [defaultKey, needed] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"K3", {"K3", "K2", "K1"}}, {"K4", {"K2", "K3", "K1"}}}) {
    matrix::SyncUpdate keyUpdate;
    keyUpdate.accountData = std::vector<matrix::BasicEvent>{{"m.secret_storage.key.K4", description},
                                                            {"m.secret_storage.default_key", {{"key", defaultKey}}}};
    runUntilComplete(device.client->handleSync(std::move(keyUpdate)));
    // A bootstrap created anew, without a callback, so that it reads the default key just set.
    EXPECT_EQ(device.encryption().bootstrap({})->allNeededKeys(), needed) << defaultKey;
  }
}

// Two own devices that trust each other: the first set up the identity, the
// second was verified by it and trusts its master key, but holds no
// secret. Both sync only when a test asks.
class SecretSharingTest : public CryptoIdentityTest {
 protected:
  // Initialisation follows the declaration order of the members, so `holder` is alice-0 and
  // `asker` is alice-1.
  SecretSharingTest() : holder(newDevice()), asker(newDevice()) {
    runUntilComplete(matrix::initCryptoIdentity(*holder.client));
    refreshOwnKeys(holder);
    refreshOwnKeys(asker);
    // What a verification of each other leaves behind.
    const auto& holderList = holder.client->userDeviceKeys.at(alice.id);
    // Signs the asker's device with the identity that the holder has just set up.
    runUntilComplete(holder.encryption().crossSigning().sign({&holderList.deviceKeys.at(asker.session.deviceId)}));
    runUntilComplete(asker.client->editDeviceKeysList(alice.id, [](matrix::DeviceKeysList& list) {
      // Marks the master key as verified and clears the mark on the other keys, which get their
      // trust through it.
      for (auto& [id, key] : list.crossSigningKeys) key.directlyVerified = key.hasUsage("master");
    }));
    refreshOwnKeys(holder);
    refreshOwnKeys(asker);
    // The asker hears of the identity through its own loop, so this wait has to come before the
    // loops are stopped.
    runUntil([&] { return asker.encryption().crossSigning().enabled(); });
    for (auto* device : {&holder, &asker}) {
      device->client->setBackgroundSync(false);
      runUntilComplete(device->client->abortSync());
    }
    // Kept in a member declared after the counter: the subscription ends before the counter goes,
    // and before the base class closes the devices.
    cached = asker.encryption().ssss().onSecretCached().listen([this](const std::string&) { ++cachedCount; });
  }

  // One pass, past the pause that stopping the loop left behind.
  void syncOnce(TestDevice& device) {
    // The pass is started first and the clock moved afterwards. The pass waits out the pause, and
    // a fake clock does not move by itself.
    auto pass = device.client->oneShotSync();
    clock.advance(std::chrono::seconds(3));
    runUntilComplete(std::move(pass));
  }
  std::optional<std::string> cachedOn(TestDevice& device, const std::string& type) {
    return runUntilComplete(device.encryption().ssss().getCached(type));
  }
  // The asker's open request for the type.
  std::string openRequest(const std::string& type) {
    // Gives an empty string when there is no open request for the type, so the tests check the id
    // before they rely on it.
    for (const auto& [id, request] : asker.encryption().ssss().shareRequests()) {
      if (request.type == type) return id;
    }
    return "";
  }
  // A request leaves this map once it is settled, whether or not a secret was cached from it.
  bool isOpen(const std::string& requestId) { return asker.encryption().ssss().shareRequests().count(requestId) > 0; }
  // `from` sends the answer to the asker in its own name, Olm-encrypted or not.
  void answer(TestDevice& from, const std::string& requestId, const std::string& secret, bool encrypted = true) {
    // The request id ties an answer to its question. Tests vary the sender, the secret, the
    // encryption or the time to see which answers are accepted.
    const json payload = {{"request_id", requestId}, {"secret", secret}};
    if (encrypted) {
      toDevice.send(from.session, "m.room.encrypted",
                    {{alice.id, {{asker.session.deviceId, from.encryptedFor(asker, "m.secret.send", payload)}}}});
    } else {
      toDevice.send(from.session, "m.secret.send", {{alice.id, {{asker.session.deviceId, payload}}}});
    }
  }

  TestDevice& holder;
  TestDevice& asker;
  int cachedCount = 0;
  async::StreamSubscription cached;
};

TEST_F(SecretSharingTest, TheAskerGetsEveryCacheableSecretOverOlmFromItsOtherDevice) {
  // The set-up in the constructor may have sent messages of its own, so the loop below starts from
  // this mark.
  const auto sentBefore = toDevice.sent.size();
  runUntilComplete(asker.encryption().ssss().periodicallyRequestMissingCache());
  ASSERT_EQ(asker.encryption().ssss().shareRequests().size(), 3u);
  for (std::size_t i = sentBefore; i < toDevice.sent.size(); ++i) {
    EXPECT_EQ(toDevice.sent[i].type, "m.room.encrypted") << "requests travel Olm-encrypted";
  }
  const auto requests = toDevice.sent.size();
  // The holder has to sync to see the three requests, and answers them with three messages. The
  // asker's sync then collects those.
  syncOnce(holder);
  runUntil([&] { return toDevice.sent.size() == requests + 3; });
  syncOnce(asker);
  runUntil([&] { return cachedCount == 3; });
  for (const auto& type : matrix::encryption::SSSS::cachedSecretTypes()) {
    SCOPED_TRACE(type);
    // Two empty caches would also be equal; the wait for three cached secrets rules that out.
    EXPECT_EQ(cachedOn(asker, type), cachedOn(holder, type));
  }
  EXPECT_TRUE(asker.encryption().ssss().shareRequests().empty())
      << "the answers from an own device asked for nothing again within 15 minutes";
  EXPECT_TRUE(runUntilComplete(asker.encryption().crossSigning().isCached()));
  // The master key is never shared.
  EXPECT_EQ(cachedOn(asker, matrix::encryption::kMasterSecret), std::nullopt);
}

// Each answer but one carries the true secret, and all of them name the open request, so each step
// shows one reason for a refusal: no encryption, a foreign sender, a wrong secret, too long a
// wait.
TEST_F(SecretSharingTest, AnAnswerInTheClearFromAStrangerOrTooLateIsDropped) {
  const auto type = matrix::encryption::kSelfSigningSecret;
  const auto secret = cachedOn(holder, type).value();
  runUntilComplete(asker.encryption().ssss().periodicallyRequestMissingCache());
  const auto requestId = openRequest(type);
  ASSERT_FALSE(requestId.empty());

  answer(holder, requestId, secret, /*encrypted=*/false);
  syncOnce(asker);
  // That nothing happens cannot be waited for with runUntil(), so the queue is drained before the
  // cache is checked. The same goes for the steps below.
  pumpEventQueue();
  EXPECT_EQ(cachedOn(asker, type), std::nullopt);
  EXPECT_TRUE(isOpen(requestId)) << "still open";

  // Another user's device, Olm-encrypted all the same.
  TestDevice stranger{hs, bob, dir, "bob"};
  stranger.init();
  // Both sides load each other's device keys, so that the refusal is due to whose device it is and
  // not to an unknown one.
  runUntilComplete(stranger.client->updateUserDeviceKeys({alice.id}));
  runUntilComplete(asker.client->updateUserDeviceKeys({bob.id}));
  toDevice.send(stranger.session, "m.room.encrypted",
                {{alice.id,
                  {{asker.session.deviceId,
                    stranger.encryptedFor(asker, "m.secret.send", {{"request_id", requestId}, {"secret", secret}})}}}});
  syncOnce(asker);
  pumpEventQueue();
  EXPECT_EQ(cachedOn(asker, type), std::nullopt);
  EXPECT_TRUE(isOpen(requestId));

  // A wrong secret fails its check and leaves the request open.
  answer(holder, requestId, cachedOn(holder, matrix::encryption::kUserSigningSecret).value());
  syncOnce(asker);
  pumpEventQueue();
  EXPECT_EQ(cachedOn(asker, type), std::nullopt);
  EXPECT_TRUE(isOpen(requestId));

  // One minute past the 15 for which a request accepts an answer. This time the request is closed,
  // though the secret is dropped.
  clock.advance(std::chrono::minutes(16));
  answer(holder, requestId, secret);
  syncOnce(asker);
  runUntil([&] { return !isOpen(requestId); });
  pumpEventQueue();
  EXPECT_EQ(cachedOn(asker, type), std::nullopt) << "sixteen minutes late";
  // This device is not in `devices`, so the fixture does not close it.
  stranger.close();
}

TEST_F(SecretSharingTest, ASecretInARefusedAnswerIsCachedOnlyByItsRetryAndOnce) {
  const auto type = matrix::encryption::kUserSigningSecret;
  const auto secret = cachedOn(holder, type).value();
  runUntilComplete(asker.encryption().ssss().periodicallyRequestMissingCache());
  const auto content =
      holder.encryptedFor(asker, "m.secret.send", {{"request_id", openRequest(type)}, {"secret", secret}});
  // Built by hand and not through the server, so that exactly the same answer can be processed
  // again below.
  const auto update = matrix::record::read<matrix::SyncUpdate>(
      json{{"next_batch", "b1"},
           {"to_device",
            {{"events", {{{"sender", alice.id}, {"type", "m.room.encrypted"}, {"content", content}}}}}}});
  const auto keyringBefore = asker.keyring().entries;
  // The sync answer is processed inside an outer transaction that then fails, so all it wrote has
  // to be taken back.
  auto refused = asker.client->database()->transaction([&]() -> async::Future<void> {
    co_await asker.client->processSyncAnswer(update);
    throw std::runtime_error("disk full");
  });
  EXPECT_THROW(runUntilComplete(std::move(refused)), std::runtime_error);
  pumpEventQueue();
  // Checks the three places where a trace could remain: the SSSS cache, the database and the
  // keyring.
  EXPECT_EQ(cachedOn(asker, type), std::nullopt);
  EXPECT_EQ(runUntilComplete(asker.client->encryptionStorage().getSSSSCache(type)), std::nullopt);
  EXPECT_EQ(asker.keyring().entries, keyringBefore);

  // The first round is the retry that succeeds, the second delivers the same answer once more and
  // must not cache it again.
  for (int delivery = 0; delivery < 2; ++delivery) {
    runUntilComplete(asker.client->database()->transaction(
        [&]() -> async::Future<void> { co_await asker.client->processSyncAnswer(update); }));
    pumpEventQueue();
  }
  runUntil([&] { return cachedCount > 0; });
  // Drains the queue after the first event, so that a second one would have shown up in the count.
  pumpEventQueue();
  EXPECT_EQ(cachedCount, 1);
  EXPECT_EQ(cachedOn(asker, type), secret);
}

TEST_F(SecretSharingTest, ASharedBackupKeyMustOpenTheCurrentBackupAndOnceCachedAsksTheBackupAgain) {
  const auto type = matrix::encryption::KeyManager::kBackupKeySecret;
  const auto room = hs.createRoom(alice, {.name = "Secret", .encrypted = true});
  // A session that only the backup holds for the asker.
  auto sender = matrix::olm::OutboundGroupSession::create();
  // The session key is taken before anything is encrypted, so it covers the message sent below,
  // the first of the session.
  const json key = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                    {"room_id", room.id},
                    {"session_id", sender.id()},
                    {"session_key", sender.sessionKey()}};
  auto& holderKeys = holder.encryption().keyManager();
  runUntilComplete(holderKeys.setInboundGroupSession(room.id, sender.id(), "senderCurve25519Key", key, {}));
  // The holder puts the session into the backup. The count below makes sure that it is there
  // before the asker looks for it.
  runUntilComplete(holderKeys.uploadInboundGroupSessions());
  ASSERT_EQ(backup.count(alice.id, backup.currentVersion(alice.id).value()), 1u);
  // The room id is part of the encrypted payload and has to name the room in which the event
  // arrives.
  const json payload = {{"type", "m.room.message"},
                        {"content", {{"msgtype", "m.text"}, {"body", "from the backup"}}},
                        {"room_id", room.id}};
  hs.sendEvent(room, alice, "m.room.encrypted",
               {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                {"sender_key", "senderCurve25519Key"},
                {"session_id", sender.id()},
                {"device_id", "SENDER"},
                {"ciphertext", sender.encrypt(payload.dump())}});
  // Looks the room up anew on each call and copies the event, since the client replaces it once it
  // can be decrypted.
  const auto lastEvent = [&]() -> std::optional<matrix::MatrixEvent> {
    const auto held = asker.client->getRoomById(room.id);
    return held && held->lastEvent ? std::optional(*held->lastEvent) : std::nullopt;
  };
  // Asked of the backup at once, which this device cannot read yet.
  syncOnce(asker);
  pumpEventQueue();
  ASSERT_EQ(lastEvent().value().type, "m.room.encrypted");

  runUntilComplete(asker.encryption().ssss().periodicallyRequestMissingCache());
  const auto requestId = openRequest(type);
  ASSERT_FALSE(requestId.empty());
  // A valid private key of the right kind, but of some other backup. Its public key does not match
  // the current one, so it is not cached and the request stays open.
  answer(holder, requestId, matrix::olm::PkDecryption::create().privateKey());
  syncOnce(asker);
  pumpEventQueue();
  EXPECT_EQ(cachedOn(asker, type), std::nullopt) << "not the key of the current backup";
  EXPECT_TRUE(isOpen(requestId));
  EXPECT_EQ(lastEvent().value().type, "m.room.encrypted");

  answer(holder, requestId, cachedOn(holder, type).value());
  syncOnce(asker);
  // Caching the right key makes the client ask the backup again, and the event already held is
  // decrypted in place, with no further sync. That takes a while after the pass, hence the wait.
  runUntil([&] { return lastEvent().value().type == "m.room.message"; });
  EXPECT_EQ(lastEvent()->content.value("body", ""), "from the backup");
  EXPECT_EQ(cachedOn(asker, type), cachedOn(holder, type));
}

TEST_F(CryptoIdentityTest, MigrationMovesWhatOldKeysCanReadAndStripsTheirCopies) {
  auto& device = newDevice();
  auto& ssss = device.encryption().ssss();
  // `first` and `second` play the old keys and `next` the new one.
  auto first = runUntilComplete(ssss.createKey());
  auto second = runUntilComplete(ssss.createKey());
  auto next = runUntilComplete(ssss.createKey());
  const std::string backupType = "m.megolm_backup.v1";
  runUntilComplete(first.store("org.example.x", "x"));
  // With add=true the copies under other keys are kept, so x now lies under both old keys. Without
  // it, a store leaves just the new copy.
  runUntilComplete(second.store("org.example.x", "x", /*add=*/true));
  runUntilComplete(first.store(backupType, "backup key"));
  runUntilComplete(second.store("org.example.y", "y"));
  runUntilComplete(next.store("org.example.z", "z"));
  runUntilComplete(first.store("org.example.z", "z", /*add=*/true));
  // The first key's copy of x is broken: x comes from the second key.
  auto broken = *ssss.accountData("org.example.x");
  broken["encrypted"][first.keyId()]["mac"] = "AAAA";
  // Waits for the echo, so that the migration below reads the broken entry and not the earlier
  // one.
  runUntilComplete(ssss.setAccountDataAndWaitForSync("org.example.x", broken));

  std::map<std::string, matrix::encryption::OpenSSSS> oldKeys;
  // The map takes over `second`, which is not used by its own name after this.
  oldKeys.emplace(second.keyId(), std::move(second));
  // `first` is passed on its own, next to the map. The backup key can be read with `first`, y with
  // `second`, and x with `second` alone because the copy under `first` is broken.
  const auto migrated = runUntilComplete(ssss.migrateSecretsToKey(oldKeys, next, first));
  EXPECT_EQ(migrated, (std::set<std::string>{backupType, "org.example.x", "org.example.y"}));
  for (const auto& type : migrated) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ssss.keyIdsFromType(type), std::vector<std::string>{next.keyId()}) << "only the new key's copy";
  }
  EXPECT_EQ(runUntilComplete(next.getStored("org.example.x")), "x");
  // The cached backup key is filed under the new key as well, so the cache agrees with what is
  // stored.
  EXPECT_EQ(runUntilComplete(device.client->encryptionStorage().getSSSSCache(backupType))->keyId, next.keyId());
  // Already under the new key with the same value: not stored again, and
  // its other copy stays.
  EXPECT_EQ(ssss.keyIdsFromType("org.example.z")->size(), 2u);
}

}  // namespace
}  // namespace tandrel::testing
