#pragma once

// The crypto identity of one account as the chat-backup page sees it:
// whether secret storage holds the key backup and cross-signing secrets,
// whether this device holds them, and the set-up, restore and verification
// operations. ClientCryptoSetup answers for a real client:
//
//   auto setup = std::make_shared<ClientCryptoSetup>(client);
//   auto state = co_await setup->getCryptoIdentityState();
//   if (state.initialized && !state.connected) co_await setup->restoreCryptoIdentity(key);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/matrix_sdk_extensions/verification.hpp"
#include "matrix/src/crypto_setup_extension.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// connected: this device holds the backup key and the self- and
// user-signing keys; initialized: secret storage holds the key backup
// secret and cross-signing is enabled.
using CryptoIdentityState = matrix::CryptoIdentityState;

// One of the own user's other devices, signed up to the user's master key.
struct ConnectedDevice {
  std::string deviceId;
  std::optional<std::string> displayName;
  async::TimePoint lastActive;
};

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;

  virtual async::Future<CryptoIdentityState> getCryptoIdentityState() = 0;
  // Wipes any crypto identity and makes a new one (its secret-storage key
  // from the passphrase when given); the new recovery key.
  virtual async::Future<std::string> initCryptoIdentity(std::optional<std::string> passphrase) = 0;
  // Opens secret storage with the recovery key or passphrase, caches the
  // secrets here and signs this device; matrix::encryption::
  // InvalidPassphraseException when the text does not fit.
  virtual async::Future<void> restoreCryptoIdentity(std::string keyOrPassphrase) = 0;
  // Every room key of the current online backup into the store.
  virtual async::Future<void> loadAllKeys() = 0;
  virtual async::Future<void> markInboundGroupSessionsAsNeedingUpload() = 0;
  // Requests a missing room key once; nobody waits for it.
  virtual void maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey) = 0;
  // The own devices' keys fetched again, then those other devices whose
  // keys lead to the user's master key.
  virtual async::Future<std::vector<ConnectedDevice>> connectedDevices() = 0;
  // A verification request to all the own user's devices.
  virtual async::Future<std::shared_ptr<Verification>> startVerification() = 0;
};

// For a real client: its encryption's crypto identity operations, online
// key backup and verification requests. Those that need the encryption fail
// with "End to end encryption not available!" without it.
class ClientCryptoSetup : public CryptoSetup {
 public:
  explicit ClientCryptoSetup(std::shared_ptr<matrix::Client> client);

  async::Future<CryptoIdentityState> getCryptoIdentityState() override;
  async::Future<std::string> initCryptoIdentity(std::optional<std::string> passphrase) override;
  async::Future<void> restoreCryptoIdentity(std::string keyOrPassphrase) override;
  async::Future<void> loadAllKeys() override;
  async::Future<void> markInboundGroupSessionsAsNeedingUpload() override;
  void maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey) override;
  async::Future<std::vector<ConnectedDevice>> connectedDevices() override;
  async::Future<std::shared_ptr<Verification>> startVerification() override;

 private:
  std::shared_ptr<matrix::Client> client_;
};

}  // namespace tandrel::app
