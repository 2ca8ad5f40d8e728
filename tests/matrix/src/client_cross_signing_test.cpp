// Cross-signing between clients on the stateful homeserver: keys uploaded
// under interactive authentication, signatures made with the right key and
// uploaded in one body, and a device that self-signs after unlocking secret
// storage.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/cross_signing_identity.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {
namespace {

using matrix::encryption::InvalidPassphraseException;
using matrix::encryption::OpenSSSS;
using matrix::olm::PkSigning;
using nlohmann::json;

using Identity = CrossSigningIdentity;
// Called below without an object, so keyRecord has to remain a static member.
constexpr auto keyRecord = &CrossSigningIdentity::keyRecord;

// Three devices, two of Alice's and one of Bob's, share one fake server and one fake clock. A test
// publishes an identity with setUp(), loads the key lists with refreshKeys(), signs, and then
// looks at the bodies the server collected in keys.signatureUploads.
class CrossSigningTest : public ::testing::Test {
 protected:
  CrossSigningTest() {
    matrix::olm::initOlmLibrary();
    for (auto* device : {&aliceA, &aliceB, &bob}) {
      device->init();
      // Uploading cross-signing keys asks for the account's password, so each device answers with
      // its own user's: "b" for Bob, "a" for both of Alice's.
      device->answerAuthWith(device == &bob ? "b" : "a");
      device->client->setBackgroundSync(true);
    }
  }
  ~CrossSigningTest() override {
    // The members still exist while this body runs. Closing the devices and then moving the clock
    // two hours on lets waits shorter than that run out before the server and the clock are
    // destroyed.
    for (auto* device : {&aliceA, &aliceB, &bob}) device->close();
    clock.advance(std::chrono::hours(2));
    pumpEventQueue();
  }

  // The returned storage is open, and its recovery key is what a second device needs to unlock the
  // same secrets.
  OpenSSSS setUp(TestDevice& device, const Identity& identity) { return identity.setUp(device); }
  void refreshKeys(TestDevice& device) {
    runUntilComplete(device.client->updateUserDeviceKeys({aliceUser.id, bobUser.id}));
  }
  // The reference leads into the client's own lists, and at() throws for a user whose keys were
  // never loaded, so refreshKeys() comes first. Fetch it again after a later refresh.
  const matrix::DeviceKeysList& listOf(TestDevice& device, const std::string& userId) {
    return device.client->userDeviceKeys.at(userId);
  }

  // Members are built in this order and destroyed in reverse: the clock, the server and its
  // endpoints exist before the devices that use them, and outlive them.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  TempDir dir;
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  TestDevice aliceA{hs, aliceUser, dir, "alice-a"};
  TestDevice aliceB{hs, aliceUser, dir, "alice-b"};
  TestDevice bob{hs, bobUser, dir, "bob"};
};

TEST_F(CrossSigningTest, SignUploadsTheMasterKeyAnOwnDeviceAndAForeignMasterKeyInOneBody) {
  const Identity alice;
  const Identity bobs;
  setUp(aliceA, alice);
  EXPECT_EQ(keys.crossSigningAuth.challenges, 1) << "the upload asked for the password";
  setUp(bob, bobs);
  refreshKeys(aliceA);
  auto& crossSigning = aliceA.encryption().crossSigning();
  EXPECT_TRUE(crossSigning.enabled());
  EXPECT_TRUE(runUntilComplete(crossSigning.isCached()));

  const auto& own = listOf(aliceA, aliceUser.id);
  const auto* ownDevice = &own.deviceKeys.at(aliceA.session.deviceId);
  const auto* secondDevice = &own.deviceKeys.at(aliceB.session.deviceId);
  const auto* bobsMaster = listOf(aliceA, bobUser.id).masterKey();
  const auto* bobsDevice = &listOf(aliceA, bobUser.id).deviceKeys.at(bob.session.deviceId);
  ASSERT_TRUE(own.masterKey() && bobsMaster);
  // Alice can sign her second device and Bob's master key, but neither the device she is working
  // on nor a device of Bob's. Another user is vouched for through the master key, not device by
  // device.
  EXPECT_FALSE(crossSigning.signable({ownDevice}));
  EXPECT_FALSE(crossSigning.signable({bobsDevice}));
  EXPECT_TRUE(crossSigning.signable({secondDevice}));
  EXPECT_TRUE(crossSigning.signable({bobsMaster}));

  // A foreign device alone: nothing is sent.
  runUntilComplete(crossSigning.sign({bobsDevice}));
  EXPECT_TRUE(keys.signatureUploads.empty());

  // Three of the four keys are signed, each with a different key: the own master key with this
  // device's key, the second device with the self-signing key, and Bob's master key with the
  // user-signing key.
  runUntilComplete(crossSigning.sign({own.masterKey(), secondDevice, bobsMaster, own.selfSigningKey()}));
  ASSERT_EQ(keys.signatureUploads.size(), 1u);
  const auto body = keys.signatureUploads[0];
  // The body is grouped by owner: Alice with two entries and Bob with one. A device is listed
  // under its device id, a cross-signing key under its public key.
  ASSERT_EQ(body.size(), 2u);
  ASSERT_EQ(body.at(aliceUser.id).size(), 2u) << "the self-signing key is left unsigned";
  const auto& signedMaster = body.at(aliceUser.id).at(alice.master.publicKey());
  EXPECT_EQ(signedMaster.at("signatures").size(), 1u) << "only the new signature";
  EXPECT_TRUE(matrix::checkJsonSignature(aliceA.encryption().fingerprintKey().value(), signedMaster, aliceUser.id,
                                         aliceA.session.deviceId));
  EXPECT_TRUE(matrix::checkJsonSignature(alice.selfSigning.publicKey(),
                                         body.at(aliceUser.id).at(aliceB.session.deviceId), aliceUser.id,
                                         alice.selfSigning.publicKey()));
  EXPECT_TRUE(matrix::checkJsonSignature(alice.userSigning.publicKey(), body.at(bobUser.id).at(bobs.master.publicKey()),
                                         aliceUser.id, alice.userSigning.publicKey()));

  // The server keeps them: Alice's second device is signed by her
  // self-signing key, and Bob's master key by her user-signing key.
  EXPECT_TRUE(keys.deviceKeys(aliceUser.id, aliceB.session.deviceId)
                  .at("signatures")
                  .at(aliceUser.id)
                  .contains("ed25519:" + alice.selfSigning.publicKey()));
  EXPECT_TRUE(keys.crossSigningKey(bobUser.id, "master")
                  .at("signatures")
                  .at(aliceUser.id)
                  .contains("ed25519:" + alice.userSigning.publicKey()));
}

TEST_F(CrossSigningTest, ASecondDeviceSelfSignsOnceItHasTheRecoveryKey) {
  const Identity alice;
  const auto key = setUp(aliceA, alice);
  const auto recoveryKey = key.recoveryKey().value();
  // aliceB hears of the new identity through its own sync loop, so the test waits for that before
  // it loads the keys.
  runUntil([&] { return aliceB.encryption().crossSigning().enabled(); });
  refreshKeys(aliceB);
  auto& crossSigning = aliceB.encryption().crossSigning();
  EXPECT_FALSE(crossSigning.isSelfSigned());
  EXPECT_FALSE(runUntilComplete(crossSigning.isCached()));

  EXPECT_THROW(runUntilComplete(crossSigning.selfSign({.keyOrPassphrase = "not the key"})),
               InvalidPassphraseException);
  // A wrong text fails at the unlocking, before anything is signed.
  EXPECT_TRUE(keys.signatureUploads.empty());

  runUntilComplete(crossSigning.selfSign({.keyOrPassphrase = recoveryKey}));
  EXPECT_TRUE(runUntilComplete(crossSigning.isCached())) << "unlocking cached the secrets";
  EXPECT_TRUE(listOf(aliceB, aliceUser.id).masterKey()->directlyVerified.value_or(false));
  ASSERT_EQ(keys.signatureUploads.size(), 1u);
  // One upload holding two of Alice's own keys.
  EXPECT_EQ(keys.signatureUploads[0].at(aliceUser.id).size(), 2u);
  // The signatures went to the server, so the list is loaded again before isSelfSigned() is asked.
  refreshKeys(aliceB);
  EXPECT_TRUE(crossSigning.isSelfSigned());
  // The first device sees the second one cross-signed too.
  runUntilComplete(aliceA.encryption().crossSigning().selfSign({.keyOrPassphrase = recoveryKey}));
  refreshKeys(aliceA);
  EXPECT_TRUE(listOf(aliceA, aliceUser.id).deviceKeys.at(aliceB.session.deviceId).crossSigned());
}

TEST_F(CrossSigningTest, SelfSigningWithAnOlderMasterSecretFailsAfterCaching) {
  const Identity old;
  auto key = setUp(aliceA, old);
  // A new master key is published; the stored secret is still the old one.
  const Identity replaced;
  auto& client = *aliceA.client;
  // Publishes new public keys without touching secret storage, which is how the two come apart.
  // The request can run more than once, first without and then with the password, so the lambda
  // builds its records anew each time. The new master key signs the other two and has no signer
  // itself.
  runUntilComplete(client.uiaRequestBackground([&](std::shared_ptr<const matrix::AuthenticationData> auth) {
    return client.uploadCrossSigningKeys(std::move(auth), keyRecord(aliceUser.id, "master", replaced.master, nullptr),
                                         keyRecord(aliceUser.id, "self_signing", replaced.selfSigning, &replaced.master),
                                         keyRecord(aliceUser.id, "user_signing", replaced.userSigning, &replaced.master));
  }));
  runUntil([&] { return aliceB.encryption().crossSigning().enabled(); });
  refreshKeys(aliceB);
  try {
    runUntilComplete(aliceB.encryption().crossSigning().selfSign({.keyOrPassphrase = key.recoveryKey()}));
    FAIL() << "signed with a master key that is not the published one";
  } catch (const std::runtime_error& error) {
    // The recovery key is right, so unlocking succeeds and the secrets are cached. The failure
    // comes afterwards, when the stored master secret does not yield the published public key;
    // that is why the cache is filled below while no signature was uploaded.
    EXPECT_STREQ(error.what(), "Master pubkey key doesn't match");
  }
  EXPECT_TRUE(runUntilComplete(aliceB.encryption().crossSigning().isCached()));
  EXPECT_TRUE(keys.signatureUploads.empty());
}

}  // namespace
}  // namespace tandrel::testing
