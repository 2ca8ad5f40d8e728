/*
 * Forwards the crypto set-up operations of one account to its client and encryption objects. Each
 * coroutine member first copies client_ into a local, so the client survives until the operation
 * ends even if this object is destroyed while it is suspended. Without encryption, loadAllKeys and
 * the upload marking throw, while maybeAutoRequest returns quietly.
 */
#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"

#include <stdexcept>
#include <utility>

#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace tandrel::app {
namespace {

matrix::encryption::Encryption& encryptionOf(matrix::Client& client) {
  if (!client.encryption()) throw std::runtime_error("End to end encryption not available!");
  return *client.encryption();
}

}  // namespace

ClientCryptoSetup::ClientCryptoSetup(std::shared_ptr<matrix::Client> client) : client_(std::move(client)) {}

async::Future<CryptoIdentityState> ClientCryptoSetup::getCryptoIdentityState() {
  auto client = client_;
  // The qualifier is needed: the bare name would find this member, which takes no argument.
  co_return co_await matrix::getCryptoIdentityState(*client);
}

async::Future<std::string> ClientCryptoSetup::initCryptoIdentity(std::optional<std::string> passphrase) {
  auto client = client_;
  co_return co_await matrix::initCryptoIdentity(*client, std::move(passphrase));
}

async::Future<void> ClientCryptoSetup::restoreCryptoIdentity(std::string keyOrPassphrase) {
  auto client = client_;
  co_await matrix::restoreCryptoIdentity(*client, std::move(keyOrPassphrase));
}

async::Future<void> ClientCryptoSetup::loadAllKeys() {
  auto client = client_;
  co_await encryptionOf(*client).keyManager().loadAllKeys();
}

async::Future<void> ClientCryptoSetup::markInboundGroupSessionsAsNeedingUpload() {
  auto client = client_;
  // Called for its check alone: it throws without encryption before storage is touched.
  encryptionOf(*client);
  co_await client->encryptionStorage().markInboundGroupSessionsAsNeedingUpload();
}

void ClientCryptoSetup::maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey) {
  const auto& encryption = client_->encryption();
  if (!encryption) return;
  // Started without waiting; the caller gets no result or error from the request.
  async::spawn(encryption->keyManager().maybeAutoRequest(std::move(roomId), std::move(sessionId),
                                                         std::move(senderKey)));
}

async::Future<std::vector<ConnectedDevice>> ClientCryptoSetup::connectedDevices() {
  auto client = client_;
  // Fetched first so the list below reflects current keys; an account without a user ID or own
  // entry gives an empty list.
  co_await client->updateUserDeviceKeys();
  std::vector<ConnectedDevice> devices;
  if (!client->userID) co_return devices;
  const auto own = client->userDeviceKeys.find(*client->userID);
  if (own == client->userDeviceKeys.end()) co_return devices;
  for (const auto& [id, keys] : own->second.deviceKeys) {
    if (id == client->deviceID) continue;
    // Devices whose signature chain does not check out are left out rather than shown as
    // unverified.
    if (!keys.hasValidSignatureChain(true, nullptr, true)) continue;
    devices.push_back({id, keys.deviceDisplayName(), keys.lastActive});
  }
  co_return devices;
}

async::Future<std::shared_ptr<Verification>> ClientCryptoSetup::startVerification() {
  auto client = client_;
  if (!client->userID) throw std::runtime_error("Encryption not enabled");
  const auto own = client->userDeviceKeys.find(*client->userID);
  // Unlike connectedDevices, nothing is fetched before this lookup, so the own keys must already
  // be loaded or this throws.
  if (own == client->userDeviceKeys.end()) throw std::runtime_error("No device keys of the own user");
  co_return verificationOf(co_await own->second.startVerification());
}

}  // namespace tandrel::app
