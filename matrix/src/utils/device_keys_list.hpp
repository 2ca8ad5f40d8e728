#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class DeviceKeysList;
class EncryptionStorage;
namespace encryption {
class KeyVerification;
}

// To which devices room keys go. Offered in this order.
enum class ShareKeysWith { all, crossVerifiedIfEnabled, crossVerified, directlyVerifiedOnly };

// What the keys of users need of the account that holds them; the client
// implements it.
class DeviceKeysOwner {
 public:
  virtual ~DeviceKeysOwner() = default;

  virtual std::optional<std::string> ownUserId() const = 0;
  // Whether the account has an Olm account: without one no signature chain holds.
  virtual bool encryptionEnabled() const = 0;
  virtual ShareKeysWith keySharingPolicy() const = 0;
  // The account's list of a user's keys, or nullptr.
  virtual const DeviceKeysList* deviceKeysListOf(const std::string& userId) const = 0;
  // Writes the list whole to the store.
  virtual tandrel::async::Future<void> storeDeviceKeysList(const DeviceKeysList& list) = 0;
  // A started verification of the user's device (none: of the user), registered
  // with the account's verifications.
  virtual tandrel::async::Future<std::shared_ptr<encryption::KeyVerification>> startVerification(
      std::string /*userId*/, std::optional<std::string> /*deviceId*/) {
    throw std::logic_error("setVerification called with disabled encryption");
    co_return nullptr;
  }
};

// A device or cross-signing key of a user, with its signatures, what this
// account decided about it and the signature checks made so far.
class SignableKey : public MatrixSignableKey {
 public:
  // signing user id -> full key id -> whether that signature is valid
  using SignatureCache = std::map<std::string, std::map<std::string, bool>>;

  // The device id, or the public key of a cross-signing key.
  const std::optional<std::string>& identifier() const { return identifier_; }
  std::optional<std::string> ed25519Key() const;

  // Set by this account; unset reads as false.
  std::optional<bool> directlyVerified;
  std::optional<bool> blockedFlag;
  // The remembered result of every signature check of the chain walk,
  // handed on to the new object when the keys are fetched again.
  mutable std::optional<SignatureCache> signatureCache;

  virtual bool isValid() const = 0;
  virtual bool blocked() const { return blockedFlag.value_or(false); }
  // Directly, or through a chain of signatures, and not blocked.
  bool verified() const;
  // Signed up to the own user's verified master key.
  bool crossSigned() const { return hasValidSignatureChain(false); }
  // Whether a chain of valid signatures leads from this key to a trusted
  // one: a directly verified key (with `verifiedOnly`), the own verified
  // master key, or any master key of the user with `verifiedByTheirMasterKey`.
  // Only signatures by the key's own user or by the own user count.
  bool hasValidSignatureChain(bool verifiedOnly = true, std::set<std::string>* visited = nullptr,
                              bool verifiedByTheirMasterKey = false) const;

  // The object it was read from, with its fields written back, without the
  // flags "verified" and "blocked".
  nlohmann::json toJson() const;
  // The canonical JSON that its signatures cover.
  std::string signingContent() const;

  bool operator==(const SignableKey& other) const {
    return userId == other.userId && identifier_ == other.identifier_;
  }

 protected:
  SignableKey(MatrixSignableKey raw, DeviceKeysOwner& owner, std::optional<std::string> identifier);

  // Checks an Ed25519 signature over signingContent(); without the Olm
  // library it holds only when `validWithoutLibrary`.
  bool verifySignature(const std::string& publicKey, const std::string& signature,
                       bool validWithoutLibrary = false) const;
  // Writes the owner's list of this key's user.
  tandrel::async::Future<void> storeOwnersList() const;

  DeviceKeysOwner* owner_;
  std::optional<std::string> identifier_;
};

// One device of a user. Setters are for the key held in the owner's list:
// that list is what they store.
class DeviceKeys : public SignableKey {
 public:
  std::vector<std::string> algorithms;
  tandrel::async::TimePoint lastActive;

  // TypeError when "algorithms" is not a list of texts.
  static DeviceKeys fromMatrixDeviceKeys(const MatrixDeviceKeys& keys, DeviceKeysOwner& owner,
                                         std::optional<tandrel::async::TimePoint> lastActive = std::nullopt);
  // A stored device row; fails on one that cannot be read.
  static DeviceKeys fromDb(const nlohmann::json& row, DeviceKeysOwner& owner);

  const std::optional<std::string>& deviceId() const { return identifier_; }
  std::optional<std::string> curve25519Key() const;
  std::optional<std::string> deviceDisplayName() const;
  // Signed by its own Ed25519 key; checked once.
  bool selfSigned() const;
  bool isValid() const override;
  // Also when it is not self-signed.
  bool blocked() const override;
  // Whether room keys may go to it under the account's policy.
  bool encryptToDevice() const;

  // std::logic_error for an invalid key; the flag changes before the store write.
  tandrel::async::Future<void> setBlocked(bool blocked);
  tandrel::async::Future<void> setVerified(bool verified);
  // A verification of this device, started and registered; std::logic_error
  // for an invalid key or without encryption.
  tandrel::async::Future<std::shared_ptr<encryption::KeyVerification>> startVerification() const;

  nlohmann::json toDbJson() const;

 private:
  DeviceKeys(MatrixSignableKey raw, DeviceKeysOwner& owner, std::optional<std::string> deviceId);
  mutable std::optional<bool> selfSigned_;
};

// A master, self-signing or user-signing key of a user.
class CrossSigningKey : public SignableKey {
 public:
  std::vector<std::string> usage;
  // Since when the user's key is trusted on first use; none: not so trusted.
  std::optional<tandrel::async::TimePoint> since;

  static CrossSigningKey fromMatrixCrossSigningKey(const MatrixCrossSigningKey& key, DeviceKeysOwner& owner);
  // A stored cross-signing row; fails on one that cannot be read.
  static CrossSigningKey fromDbJson(const nlohmann::json& row, DeviceKeysOwner& owner);

  const std::optional<std::string>& publicKey() const { return identifier_; }
  bool hasUsage(std::string_view name) const;
  bool isValid() const override;

  // std::logic_error for an invalid key. Signs nothing.
  tandrel::async::Future<void> setVerified(bool verified);
  tandrel::async::Future<void> trustOnFirstUse(std::optional<tandrel::async::TimePoint> since = std::nullopt,
                                              bool updateInDatabase = true);

  nlohmann::json toDbJson() const;

 private:
  CrossSigningKey(MatrixSignableKey raw, DeviceKeysOwner& owner, std::optional<std::string> publicKey);
};

// Every known key of one user.
class DeviceKeysList {
 public:
  DeviceKeysList(std::string userId, DeviceKeysOwner& owner);

  std::string userId;
  // The list must be fetched again from the server.
  bool outdated = true;
  std::map<std::string, DeviceKeys> deviceKeys;
  std::map<std::string, CrossSigningKey> crossSigningKeys;

  // The stored record; fails on a record whose fields have the wrong type.
  // An entry that cannot be read is skipped, and the list is outdated.
  static DeviceKeysList fromJson(const nlohmann::json& json, DeviceKeysOwner& owner);
  // The user row and key rows of the older three-table layout.
  static DeviceKeysList fromDbJson(const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
                                   const std::vector<nlohmann::json>& crossSigningRows, DeviceKeysOwner& owner);
  nlohmann::json toJson() const;

  // The device key of that id, else the cross-signing key stored under it.
  const SignableKey* getKey(const std::string& id) const;
  // The first cross-signing key with that usage.
  const CrossSigningKey* getCrossSigningKey(std::string_view usage) const;
  const CrossSigningKey* masterKey() const { return getCrossSigningKey("master"); }
  const CrossSigningKey* selfSigningKey() const { return getCrossSigningKey("self_signing"); }
  const CrossSigningKey* userSigningKey() const { return getCrossSigningKey("user_signing"); }

  // A verification of the user: to all own devices for the own user, else
  // in a direct chat with the user (a new one when none has only the two).
  tandrel::async::Future<std::shared_ptr<encryption::KeyVerification>> startVerification() const;

 private:
  DeviceKeysOwner* owner_;
};

// Every stored list by user id. A record that cannot be read is logged and
// replaced by an empty outdated list, so that its keys are fetched again.
tandrel::async::Future<std::map<std::string, DeviceKeysList>> loadUserDeviceKeys(EncryptionStorage& storage,
                                                                                DeviceKeysOwner& owner);

// The converter of the older device-key tables that the store's migration
// takes (MatrixSdkDatabase::init).
nlohmann::json convertLegacyDeviceKeysList(const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
                                           const std::vector<nlohmann::json>& crossSigningRows);

}  // namespace matrix
