#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/olm/account.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class MatrixSdkDatabase;
}

namespace matrix::encryption {

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";
inline constexpr const char* kSignedCurve25519 = "signed_curve25519";

using PickleKeyBytes = std::array<std::uint8_t, 32>;

// The older key of a pickle: a text's UTF-16 code units cut to their low 8
// bits, the first 32 of them, zero-padded.
PickleKeyBytes toPickleKey(std::string_view text);

// What the account is pickled under, and the text older pickles were keyed
// with (the user id, or a dehydrated device's key text).
struct AccountPickleKey {
  PickleKeyBytes key{};
  std::string legacyText;
};

// The device's Olm account: created or restored, its keys published, its
// one-time keys kept topped up on the server, JSON signed with its Ed25519
// key.
//
// The account in memory follows the store: a change is made on a copy,
// whose pickle is written in a store transaction, and the copy becomes the
// held account only once that has committed. Without a store (a dehydrated
// device) the copy is held at once.
class OlmManager {
 public:
  struct UploadKeysOptions {
    bool uploadDeviceKeys = false;
    // The server's count of unused one-time keys; with it, new keys are
    // generated up to two thirds of the account's maximum.
    std::optional<std::int64_t> oldKeyCount;
    bool updateDatabase = true;
    bool unusedFallbackKey = false;
  };

  // How init found the account.
  enum class Restored { asStored, repickled, created };

  // `database` is null for a device other than the client's own: then no Olm
  // state is read or written.
  OlmManager(EncryptionTransport& transport, std::shared_ptr<MatrixSdkDatabase> database);
  ~OlmManager();
  OlmManager(const OlmManager&) = delete;
  OlmManager& operator=(const OlmManager&) = delete;

  // Restores the pickled account, or creates a new one and uploads its
  // device keys (nothing stored: the caller stores the new account). An old
  // pickle (keyed with the legacy text, or in the older Olm format) gives
  // `repickled`: the caller stores it again under `pickleKey.key`. Throws
  // when neither format reads, and "Upload of the device keys for the new
  // olm account failed" when the new account's upload fails.
  tandrel::async::Future<Restored> init(std::optional<std::string> pickledAccount,
                                        std::string deviceId, AccountPickleKey pickleKey);

  bool hasAccount() const { return slot_->account != nullptr; }
  bool uploadInFlight() const { return uploadKeysInFlight_; }
  const std::string& deviceId() const { return deviceId_; }
  std::optional<std::string> identityKey() const;
  std::optional<std::string> fingerprintKey() const;
  std::optional<std::string> pickledOlmAccount() const;
  std::optional<std::int64_t> maxNumberOfOneTimeKeys() const;
  const PickleKeyBytes& pickleKey() const { return pickleKey_.key; }

  // Stores the held account (in the running transaction, else its own).
  tandrel::async::Future<void> storeAccount();

  // True when nothing needed sending or the server took all; false when the
  // server refused, another upload runs, or the count it reports is not the
  // one expected. Other failures are thrown.
  tandrel::async::Future<bool> uploadKeys(UploadKeysOptions options);
  tandrel::async::Future<bool> uploadKeys() { return uploadKeys(UploadKeysOptions{}); }

  // Tops up one-time keys and renews the fallback key from a sync answer's
  // counts; calls while one runs wait for it instead of starting another.
  tandrel::async::Future<void> handleDeviceOneTimeKeysCount(
      std::optional<std::map<std::string, std::int64_t>> counts,
      std::optional<std::vector<std::string>> unusedFallbackKeyTypes);

  // The object with this device's signature added under
  // signatures[user id]["ed25519:" + device id]; other signatures are kept.
  // Throws "Encryption is disabled" without an account.
  nlohmann::json signJson(nlohmann::json object) const;

  static bool checkJsonSignature(const std::string& ed25519Key, const nlohmann::json& object,
                                 const std::string& userId, const std::string& deviceId);

 private:
  // The held account, shared with the commit hooks that swap it in, so a
  // commit that ends after the manager is harmless.
  struct Slot {
    std::shared_ptr<olm::Account> account;
  };

  std::shared_ptr<olm::Account> copyOfAccount() const;
  nlohmann::json sign(nlohmann::json object, const olm::Account& account) const;
  // Stores `next` and holds it once the store has committed; without a store,
  // or when not asked to store, holds it at once.
  tandrel::async::Future<void> commit(std::shared_ptr<olm::Account> next, bool store);
  tandrel::async::Future<bool> upload(UploadKeysOptions options);
  tandrel::async::Future<void> updateOneTimeKeys(
      std::optional<std::map<std::string, std::int64_t>> counts,
      std::optional<std::vector<std::string>> unusedFallbackKeyTypes);

  EncryptionTransport& transport_;
  std::shared_ptr<MatrixSdkDatabase> database_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::string deviceId_;
  AccountPickleKey pickleKey_;
  bool uploadKeysInFlight_ = false;
  std::optional<tandrel::async::SharedFuture<void>> oneTimeKeyUpdate_;
};

}  // namespace matrix::encryption
