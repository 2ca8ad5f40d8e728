#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"

#include <utility>

#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/key_verification.hpp"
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

async::Future<void> ClientCryptoSetup::restoreCryptoIdentity(std::string keyOrPassphrase) {
  auto client = client_;
  if (!client->encryption()) throw std::runtime_error("End to end encryption not available!");
  const auto state = co_await getCryptoIdentityState();
  if (!state.initialized) throw std::runtime_error("The crypto identity is not initialized");
  if (state.connected) throw std::runtime_error("This device is connected to the crypto identity already");
  // Unlocking caches every secret here and then signs this device with the
  // self-signing key.
  auto key = client->encryption()->ssss().open();
  co_await key.unlock({.keyOrPassphrase = std::move(keyOrPassphrase)});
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
  auto client = client_;
  if (!client->userID) throw std::runtime_error("Encryption not enabled");
  const auto own = client->userDeviceKeys.find(*client->userID);
  if (own == client->userDeviceKeys.end()) throw std::runtime_error("No device keys of the own user");
  co_return verificationOf(co_await own->second.startVerification());
}

}  // namespace tandrel::app
