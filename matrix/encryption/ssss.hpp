#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/passphrase_info.hpp"
#include "matrix/api/model/events/secret_storage_key_content.hpp"
#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/utils/secret_buffer.hpp"
#include "matrix/src/database/encryption_rows.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/device_keys_list.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {
class EncryptionStorage;
class MatrixSdkDatabase;
}  // namespace matrix

namespace matrix::encryption {

// A recovery key, passphrase or key that does not fit the secret-storage
// key. Callers tell it from other failures by its type.
class InvalidPassphraseException : public std::exception {
 public:
  const char* what() const noexcept override { return "InvalidPassphraseException"; }
};

inline constexpr std::string_view kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr std::string_view kPbkdf2Algorithm = "m.pbkdf2";
inline constexpr std::string_view kDefaultKeyType = "m.secret_storage.default_key";
inline constexpr std::string_view kKeyTypePrefix = "m.secret_storage.key.";

// The AES and HMAC keys of one secret (or of the key check).
struct DerivedKeys {
  SecretBuffer aesKey;
  SecretBuffer hmacKey;
};

// One secret as account data holds it: three base64 texts.
struct EncryptedContent {
  std::string iv;
  std::string ciphertext;
  std::string mac;
};

// What the passphrase derivation takes to its worker.
struct KeyFromPassphraseArgs {
  std::string passphrase;
  PassphraseInfo info;
};

class OpenSSSS;

// Secret storage: the keys that encrypt the account's secrets in its global
// account data, and the secrets stored, read and cached under them. It reads
// the account data as committed through the room source and writes it
// through the transport; every write waits for its echo in sync, bounded.
class SSSS {
 public:
  // The secrets kept in the local cache, in this order. The master key is
  // never cached: it is read from secret storage when needed.
  static const std::vector<std::string>& cachedSecretTypes();

  static constexpr tandrel::async::Duration kUnlockDerivationLimit = std::chrono::seconds(120);
  static constexpr tandrel::async::Duration kCreateDerivationLimit = std::chrono::seconds(30);
  // How long a write waits for sync to show it.
  static constexpr tandrel::async::Duration kAccountDataEchoLimit = std::chrono::seconds(60);
  // How long a stored secret waits for the account data to hold it.
  static constexpr tandrel::async::Duration kStoredSecretLimit = std::chrono::minutes(2);
  static constexpr std::int64_t kPassphraseIterations = 500000;

  SSSS(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
       std::shared_ptr<MatrixSdkDatabase> database);
  ~SSSS();
  SSSS(const SSSS&) = delete;
  SSSS& operator=(const SSSS&) = delete;

  // Keys.
  std::optional<std::string> defaultKeyId() const;
  tandrel::async::Future<void> setDefaultKeyId(std::string keyId);
  std::optional<SecretStorageKeyContent> getKey(const std::string& keyId) const;
  bool isKeyValid(const std::string& keyId) const;
  // The key ids of the type's "encrypted" map in its order; none without
  // account data or without such a map.
  std::optional<std::vector<std::string>> keyIdsFromType(const std::string& type) const;
  // The default key when it holds the type, else the first that does.
  std::optional<std::string> keyIdFromType(const std::string& type) const;

  // Runs the key check on a worker. A description of another algorithm
  // throws InvalidPassphraseException; one without "iv" or "mac" accepts
  // any key.
  static tandrel::async::Future<bool> checkKey(SecretBuffer key, SecretStorageKeyContent info);
  // The key check itself: whether `key` gives `mac` for `iv` (padding
  // optional on both). A malformed iv gives false.
  static bool keyFitsCheck(std::span<const std::uint8_t> key, std::string_view iv,
                           std::string_view mac);

  static DerivedKeys deriveKeys(std::span<const std::uint8_t> key, std::string_view name);
  static EncryptedContent encryptAes(std::string_view secret, std::span<const std::uint8_t> key,
                                     std::string_view name);
  // Throws "Bad MAC" when the content was not made under this key and name.
  static std::string decryptAes(const EncryptedContent& content, std::span<const std::uint8_t> key,
                                std::string_view name);

  // PBKDF2 with HMAC-SHA-512 over the salt text; InvalidPassphraseException
  // for passphrase info that is not "m.pbkdf2" with salt and iterations.
  static SecretBuffer generateKeyFromPassphrase(const KeyFromPassphraseArgs& args);
  // The same on a worker, failing with a time-out past `limit`.
  static tandrel::async::Future<SecretBuffer> keyFromPassphrase(std::string passphrase,
                                                                PassphraseInfo info,
                                                                tandrel::async::Duration limit);

  static std::string encodeRecoveryKey(std::span<const std::uint8_t> key);
  // Ignores all whitespace. InvalidPassphraseException for bad parity,
  // prefix, length or a character outside the alphabet.
  static SecretBuffer decodeRecoveryKey(std::string_view text);
  static bool looksLikeRecoveryKey(std::string_view text);

  // A new key (random, or from the passphrase) whose description is written
  // and seen in sync; it is not made the default.
  tandrel::async::Future<OpenSSSS> createKey(std::optional<std::string> passphrase = std::nullopt);
  // The key of this id, or the one that holds this secret type; without an
  // argument the default key. Not unlocked.
  OpenSSSS open(std::optional<std::string> keyIdOrType = std::nullopt) const;

  // Secrets.
  bool isSecret(const std::string& type) const;
  // Without `add` every other key's copy of the secret is dropped.
  tandrel::async::Future<void> store(std::string type, std::string secret, std::string keyId,
                                     SecretBuffer key, bool add = false);
  tandrel::async::Future<std::string> getStored(std::string type, std::string keyId,
                                                SecretBuffer key);
  // The cached secret while the account data still holds the ciphertext it
  // was cached for; none otherwise.
  tandrel::async::Future<std::optional<std::string>> getCached(std::string type);
  // Reads and caches each cacheable secret not cached yet; failures are
  // ignored.
  tandrel::async::Future<void> maybeCacheAll(std::string keyId, SecretBuffer key);
  // Writes the content and waits (bounded) until sync shows exactly it.
  tandrel::async::Future<void> setAccountDataAndWaitForSync(std::string type,
                                                            nlohmann::json content);
  // Completes once `holds` is true of the committed account data, checked
  // at once and on each change of `type`; fails with `message` past `limit`.
  tandrel::async::Future<void> waitForAccountData(std::string type, std::function<bool()> holds,
                                                  tandrel::async::Duration limit,
                                                  std::string message);

  // Migration. Secret type -> the valid keys it has an entry under; only
  // types with one appear.
  using Analysis = std::map<std::string, std::set<std::string>>;
  Analysis analyzeEncryptedSecrets() const;
  // The type's "encrypted" map has an entry that is not a valid one.
  bool hasInvalidEncryptedEntries(const std::string& type) const;
  // The preferred key first, then the others in the order met.
  static std::vector<std::string> orderedCandidateKeyIds(const Analysis& analysis, const std::string& preferredKeyId);
  // Opened, not unlocked; none when there is no such key.
  std::optional<OpenSSSS> tryOpenAndUnlockKey(const std::string& keyId) const;
  // Stores every secret the unlocked old keys can read under the new key as
  // well, then strips the other keys' copies of those it stored once read
  // back; gives the types it stored. A secret no key can read stays behind.
  tandrel::async::Future<std::set<std::string>> migrateSecretsToKey(std::map<std::string, OpenSSSS>& oldKeys,
                                                                    OpenSSSS& newKey, OpenSSSS& preferred);
  tandrel::async::Future<void> validateAndStripMigratedSecrets(OpenSSSS& newKey, std::set<std::string> migrated);
  // Checks the type reads as `secret` under the key, then drops every other
  // key's copy and waits for the echo.
  tandrel::async::Future<void> validateAndStripOtherKeys(std::string type, std::string secret, std::string keyId,
                                                         SecretBuffer key);

  // What unlocking runs last with the unlocked key (the self-signing of
  // this device); its failure is logged.
  void setAfterUnlock(std::function<tandrel::async::Future<void>(OpenSSSS&)> afterUnlock) {
    afterUnlock_ = std::move(afterUnlock);
  }
  const std::function<tandrel::async::Future<void>(OpenSSSS&)>& afterUnlock() const { return afterUnlock_; }

  std::vector<std::string> accountDataTypes() const { return rooms_.accountDataTypes(); }

  // Sharing between the account's own verified devices, always over Olm.
  struct ShareRequest {
    std::string requestId;
    std::string type;
    std::vector<DeviceKeys> devices;
    tandrel::async::TimePoint start;
  };
  // An answer later than this is dropped.
  static constexpr tandrel::async::Duration kShareRequestLifetime = std::chrono::minutes(15);
  static constexpr tandrel::async::Duration kMissingCacheRequestInterval = std::chrono::minutes(15);
  // What sharing needs of the rest of the encryption.
  struct Sharing {
    const EncryptionDeviceKeys* deviceKeys = nullptr;
    std::function<tandrel::async::Future<void>(std::vector<DeviceKeys>, std::string, nlohmann::json)> sendEncrypted;
    std::function<bool()> isUnknownSession;
  };
  void setSharing(Sharing sharing) { sharing_ = std::move(sharing); }
  // A received secret of that type is cached only when it passes.
  void setValidator(std::string type, std::function<tandrel::async::Future<bool>(std::string)> validator) {
    validators_.insert_or_assign(std::move(type), std::move(validator));
  }
  // Runs when a secret of that type has come from another device.
  void setCacheCallback(std::string type, std::function<void(std::string)> callback) {
    cacheCallbacks_.insert_or_assign(std::move(type), std::move(callback));
  }
  // Asks the own verified devices (all of them when none are given) for
  // the secret.
  tandrel::async::Future<void> request(std::string type, std::vector<DeviceKeys> devices = {});
  // Each cacheable secret that is stored but not cached here.
  tandrel::async::Future<void> maybeRequestAll(std::vector<DeviceKeys> devices = {});
  // maybeRequestAll at most every 15 minutes, one at a time, and never
  // from a device the account has not signed.
  tandrel::async::Future<void> periodicallyRequestMissingCache();
  // "m.secret.request" and "m.secret.send", decrypted.
  tandrel::async::Future<void> handleToDeviceEvent(ToDeviceEvent event);
  const std::map<std::string, ShareRequest>& shareRequests() const { return shareRequests_; }

  // The key id each time a secret is cached.
  tandrel::async::Stream<std::string> onSecretCached() const { return secretCached_.stream(); }

  std::optional<nlohmann::json> accountData(const std::string& type) const {
    return rooms_.accountData(type);
  }

 private:
  bool isCachedType(const std::string& type) const;
  const DeviceKeysList* ownDeviceKeys() const;
  tandrel::async::Future<void> answerRequest(ToDeviceEvent event);
  tandrel::async::Future<void> receiveSecret(ToDeviceEvent event);
  bool cacheRowValid(const SSSSCache& row, const std::vector<std::string>& keyIds) const;
  tandrel::async::Future<void> cacheSecret(std::string type, std::string keyId,
                                           std::string ciphertext, std::string secret);

  EncryptionTransport& transport_;
  const EncryptionRoomSource& rooms_;
  std::shared_ptr<MatrixSdkDatabase> database_;
  std::unique_ptr<EncryptionStorage> storage_;
  std::map<std::string, SSSSCache> memoryCache_;
  tandrel::async::CachedStreamController<std::string> secretCached_;
  std::function<tandrel::async::Future<void>(OpenSSSS&)> afterUnlock_;
  Sharing sharing_;
  std::map<std::string, ShareRequest> shareRequests_;
  std::map<std::string, std::function<tandrel::async::Future<bool>(std::string)>> validators_;
  std::map<std::string, std::function<void(std::string)>> cacheCallbacks_;
  std::optional<tandrel::async::TimePoint> lastMissingCacheRequest_;
  bool isRequestingMissingCache_ = false;
};

// One secret-storage key opened for use; unlocked once a candidate key has
// passed its key check.
class OpenSSSS {
 public:
  OpenSSSS(SSSS& ssss, std::string keyId, SecretStorageKeyContent keyData)
      : ssss_(&ssss), keyId_(std::move(keyId)), keyData_(std::move(keyData)) {}
  OpenSSSS(OpenSSSS&&) noexcept = default;
  OpenSSSS& operator=(OpenSSSS&&) noexcept = default;

  const std::string& keyId() const { return keyId_; }
  const SecretStorageKeyContent& keyData() const { return keyData_; }
  bool isUnlocked() const { return !privateKey_.empty(); }
  // The key's 32 bytes; empty while locked.
  std::span<const std::uint8_t> privateKey() const { return privateKey_.span(); }

  // By recovery key, passphrase, or either (a text that looks like a
  // recovery key is tried as one first). InvalidPassphraseException when
  // nothing given fits; the key stays locked then.
  struct Unlock {
    std::optional<std::string> passphrase;
    std::optional<std::string> recoveryKey;
    std::optional<std::string> keyOrPassphrase;
    bool postUnlock = true;
  };
  tandrel::async::Future<void> unlock(Unlock how);
  // Throws "Invalid key" for a key that fails the check.
  tandrel::async::Future<void> setPrivateKey(SecretBuffer key);
  std::optional<std::string> recoveryKey() const;

  // Each throws "SSSS not unlocked" while locked.
  tandrel::async::Future<std::string> getStored(std::string type);
  // Stores, then waits (bounded) until the account data holds it.
  tandrel::async::Future<void> store(std::string type, std::string secret, bool add = false);
  tandrel::async::Future<void> maybeCacheAll();
  tandrel::async::Future<void> validateAndStripOtherKeys(std::string type, std::string secret);

 private:
  SecretBuffer copyOfKey() const;
  tandrel::async::Future<void> postUnlock();

  SSSS* ssss_;
  std::string keyId_;
  SecretStorageKeyContent keyData_;
  SecretBuffer privateKey_;
};

}  // namespace matrix::encryption
