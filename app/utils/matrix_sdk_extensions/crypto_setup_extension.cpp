#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"

#include <utility>

#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace tandrel::app {
namespace {

constexpr const char* kBackupSecret = "m.megolm_backup.v1";
constexpr const char* kCrossSigningSecrets[] = {"m.cross_signing.master", "m.cross_signing.self_signing",
                                                "m.cross_signing.user_signing"};

[[noreturn]] void unavailable(const char* what) {
  throw CryptoSetupUnavailable(std::string(what) + " is not available in this build");
}

}  // namespace

ClientCryptoSetup::ClientCryptoSetup(std::shared_ptr<matrix::Client> client) : client_(std::move(client)) {}

async::Future<CryptoIdentityState> ClientCryptoSetup::getCryptoIdentityState() {
  auto client = client_;
  if (client->accountDataLoaded) co_await *client->accountDataLoaded;
  CryptoIdentityState state;
  const auto& encryption = client->encryption();
  if (!encryption) co_return state;
  auto& ssss = encryption->ssss();
  state.keyBackupEnabled = ssss.isSecret(kBackupSecret);
  state.crossSigningEnabled = true;
  for (const auto* type : kCrossSigningSecrets) state.crossSigningEnabled = state.crossSigningEnabled && ssss.isSecret(type);
  state.initialized = state.keyBackupEnabled && state.crossSigningEnabled;
  if (state.initialized) {
    state.connected = true;
    for (const auto* type : {kBackupSecret, "m.cross_signing.self_signing", "m.cross_signing.user_signing"}) {
      state.connected = state.connected && (co_await ssss.getCached(type)).has_value();
    }
  }
  co_return state;
}

async::Future<std::string> ClientCryptoSetup::initCryptoIdentity(std::optional<std::string>) {
  unavailable("Setting up a crypto identity");
}

async::Future<void> ClientCryptoSetup::restoreCryptoIdentity(std::string) {
  unavailable("Restoring a crypto identity");
}

async::Future<void> ClientCryptoSetup::loadAllKeys() { unavailable("Downloading the key backup"); }

async::Future<void> ClientCryptoSetup::markInboundGroupSessionsAsNeedingUpload() {
  unavailable("Uploading room keys into a new backup");
}

void ClientCryptoSetup::maybeAutoRequest(std::string, std::string, std::string) {
  // Room keys are requested from the online backup once it exists.
}

async::Future<std::vector<ConnectedDevice>> ClientCryptoSetup::connectedDevices() {
  auto client = client_;
  co_await client->updateUserDeviceKeys();
  std::vector<ConnectedDevice> devices;
  if (!client->userID) co_return devices;
  const auto own = client->userDeviceKeys.find(*client->userID);
  if (own == client->userDeviceKeys.end()) co_return devices;
  for (const auto& [id, keys] : own->second.deviceKeys) {
    if (id == client->deviceID) continue;
    if (!keys.hasValidSignatureChain(true, nullptr, true)) continue;
    devices.push_back({id, keys.deviceDisplayName(), keys.lastActive});
  }
  co_return devices;
}

async::Future<std::shared_ptr<Verification>> ClientCryptoSetup::startVerification() {
  unavailable("Verifying this device from another one");
}

}  // namespace tandrel::app
