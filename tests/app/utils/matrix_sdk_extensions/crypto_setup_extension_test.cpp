// The crypto set-up of a real client on the stateful homeserver: a first
// device keeps cross-signing and the key backup secret in secret storage,
// and a second device finds the identity, restores it with the recovery key
// through the chat-backup view model, and is connected and cross-signed.

#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pages/bootstrap/bootstrap_view_model.hpp"
#include "app/utils/localized_exception_extension.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/ssss.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/cross_signing_identity.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

class ClientCryptoSetupTest : public ::testing::Test {
 protected:
  ClientCryptoSetupTest() {
    for (auto* device : {&first, &second}) {
      device->init();
      device->answerAuthWith("a");
      device->client->setBackgroundSync(true);
    }
  }
  ~ClientCryptoSetupTest() override {
    for (auto* device : {&first, &second}) device->close();
    clock.advance(std::chrono::hours(2));
    pumpEventQueue();
  }

  // The identity as a set-up leaves it: the cross-signing keys uploaded,
  // their secrets and the key backup's in secret storage under the default
  // key. The recovery key.
  std::string setUp() {
    auto key = identity.setUp(first);
    runUntilComplete(key.store("m.megolm_backup.v1", "c2VjcmV0IGJhY2t1cCBrZXkgb2YgMzIgYnl0ZXMhIQ"));
    return matrix::encryption::SSSS::encodeRecoveryKey(key.privateKey());
  }

  // First: the keys below are made with the library.
  bool olmReady = (matrix::olm::initOlmLibrary(), true);
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  testing::StatefulHomeserver hs;
  testing::FakeKeyEndpoints keys{hs};
  testing::FakeToDevice toDevice{hs};
  testing::TempDir dir;
  testing::FakeUser alice = hs.addUser("@alice:localhost", "a");
  testing::TestDevice first{hs, alice, dir, "first", testing::verifyingOptions()};
  testing::TestDevice second{hs, alice, dir, "second", testing::verifyingOptions()};
  const testing::CrossSigningIdentity identity;
};

TEST_F(ClientCryptoSetupTest, ASecondDeviceFindsTheIdentityAndRestoresItByTheRecoveryKey) {
  auto none = std::make_shared<ClientCryptoSetup>(second.client);
  EXPECT_EQ(runUntilComplete(none->getCryptoIdentityState()), CryptoIdentityState{}) << "nothing set up yet";

  const auto recoveryKey = setUp();
  auto crypto = std::make_shared<ClientCryptoSetup>(second.client);
  // The other device's secret storage arrives with its sync.
  runUntil([&] { return second.encryption().ssss().isSecret("m.megolm_backup.v1"); });
  EXPECT_EQ(runUntilComplete(crypto->getCryptoIdentityState()),
            (CryptoIdentityState{.connected = false, .crossSigningEnabled = true, .initialized = true,
                                 .keyBackupEnabled = true}));

  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  auto l10n = std::make_shared<const l10n::L10nEn>();
  std::vector<std::string> went;
  BootstrapViewModel model({.client = second.client,
                            .crypto = crypto,
                            .l10n = l10n,
                            .go = [&](std::string location) { went.push_back(std::move(location)); }});
  model.setDialogs(dialogs);
  runUntil([&] { return model.looked(); });
  EXPECT_EQ(model.screen(), BootstrapScreen::restore);

  model.setRecoveryKeyText("not the key");
  model.unlock();
  runUntil([&] { return model.state().error != nullptr; });
  EXPECT_EQ(toLocalizedString(model.state().error, *l10n), "Sorry... this does not seem to be the correct recovery key.");

  model.setRecoveryKeyText(" " + recoveryKey + " ");
  model.unlock();
  runUntil([&] { return model.shouldLeave(); });
  EXPECT_EQ(model.state().error, nullptr);
  EXPECT_TRUE(runUntilComplete(crypto->getCryptoIdentityState()).connected);
  runUntil([&] { return second.encryption().crossSigning().isSelfSigned(); });
  EXPECT_THROW(runUntilComplete(crypto->restoreCryptoIdentity(recoveryKey)), std::runtime_error)
      << "a connected device restores nothing";
  model.goToRoomsPageAfterSuccess();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
}

}  // namespace
}  // namespace tandrel::app
