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

#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm_session.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/multi_lock.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {
class EncryptionStorage;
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

// The device's Olm account and its Olm sessions: the account created or
// restored, its keys published, its one-time keys kept topped up on the
// server, JSON signed with its Ed25519 key; sessions with other devices
// started, to-device payloads encrypted for them and their messages
// decrypted.
//
// Account and sessions in memory follow the store: a change is made on a
// copy, whose pickle is written in a store transaction, and the copy is
// held only once that has committed. Within the transaction its later
// reads see the copy, so two messages of one answer build on each other.
// Without a store (a dehydrated device) the copy is held at once.
//
// Every change of a session happens inside a store transaction, and the
// store runs one at a time: a send that encrypts for a device while an
// answer decrypts from the same session waits for the answer's commit and
// starts from what it holds, so neither step is lost.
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
  OlmManager(EncryptionTransport& transport, EncryptionDeviceKeys& deviceKeys,
             std::shared_ptr<MatrixSdkDatabase> database);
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

  // A new account for a dehydrated device: stored on the server as that
  // device with its signed device keys, two thirds of the account's maximum
  // of one-time keys and a fallback key, pickled under `pickleKey` inside
  // device data of `algorithm`. Throws "Upload of the device keys for the
  // new olm account failed" when the server refuses it.
  tandrel::async::Future<void> createDehydratedDevice(std::string deviceId, AccountPickleKey pickleKey,
                                                      std::string algorithm);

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

  // --- Olm sessions ---

  // Stores the session (nothing without an id or a library session) and
  // holds it, in place of the one with its id, once that has committed.
  tandrel::async::Future<void> storeOlmSession(OlmSession session);
  // The sessions of a peer's identity key, sorted (olm_session.hpp); read
  // from the store when none are held and `getFromDb`.
  tandrel::async::Future<std::vector<OlmSession>> getOlmSessions(std::string identityKey,
                                                                 bool getFromDb = true);
  // The readable stored sessions of the key.
  tandrel::async::Future<std::vector<OlmSession>> getOlmSessionsFromDatabase(std::string identityKey);
  // The stored sessions of these keys, held in place of what was held for
  // every key that has rows.
  tandrel::async::Future<void> getOlmSessionsForDevicesFromDatabase(std::vector<std::string> identityKeys);
  // Claims a one-time key of each device and starts a session from it; a
  // device whose claimed key is not signed by it gets none.
  tandrel::async::Future<void> startOutgoingOlmSessions(std::vector<DeviceKeys> devices);
  // The "m.room.encrypted" content of the payload for one device, with its
  // newest session (NoOlmSessionFoundException without one).
  tandrel::async::Future<nlohmann::json> encryptToDeviceMessagePayload(DeviceKeys device, std::string type,
                                                                       nlohmann::json payload);
  // user id -> device id -> encrypted content; starts missing sessions
  // first. A device that cannot be encrypted for is logged and left out.
  tandrel::async::Future<EncryptionTransport::JsonByUserAndDevice> encryptToDeviceMessage(
      std::vector<DeviceKeys> devices, std::string type, nlohmann::json payload);
  // The decrypted message (others than "m.room.encrypted" as they are), or
  // a DecryptException. The message must come from a known device of its
  // sender whose Ed25519 key the plaintext names, and name this device as
  // its recipient. Decryption works on copies; nothing changes before the
  // running transaction commits.
  tandrel::async::Future<ToDeviceEvent> decryptToDeviceEvent(ToDeviceEvent event);
  // A new session with the sender's device and an "m.dummy" over it, at
  // most once an hour per device; nothing for an unknown device.
  tandrel::async::Future<void> restoreOlmSession(std::string userId, std::string senderKey);
  // After an encrypted "m.dummy": the last message sent to its device
  // (unless an "m.dummy") goes to it again.
  tandrel::async::Future<void> handleToDeviceEvent(ToDeviceEvent event);

  // Takes out of `devices` the blocked or unsigned ones and this device,
  // with the warnings; false when none is left.
  bool filterRecipients(std::vector<DeviceKeys>& devices, const std::string& eventType) const;
  // Encrypts for the devices and sends as "m.room.encrypted", holding each
  // device for the time: sends to a device go out one after the other.
  tandrel::async::Future<void> sendToDeviceEncrypted(std::vector<DeviceKeys> devices, std::string eventType,
                                                     nlohmann::json payload);
  // The known device of the user with that Curve25519 key, or none.
  const DeviceKeys* senderDevice(const std::string& userId, const std::string& senderKey) const;
  // The per-device lock of sends, by the devices' identity keys. An answer
  // holds the devices its messages come from while it is processed.
  MultiLock<std::string>& deviceLock() { return deviceLock_; }

 private:
  // The held account, shared with the commit hooks that swap it in, so a
  // commit that ends after the manager is harmless. `staged` is the copy
  // the running transaction wrote.
  struct Slot {
    std::shared_ptr<olm::Account> account;
    std::shared_ptr<olm::Account> staged;
  };
  // The held sessions by identity key, and those the running transaction
  // changed (whole lists).
  struct Sessions {
    std::map<std::string, std::vector<OlmSession>> held;
    std::map<std::string, std::vector<OlmSession>> staged;
  };
  using SessionLists = std::map<std::string, std::vector<OlmSession>>;

  bool inTransaction() const;
  // What this transaction sees: its own copy, else the held one.
  const olm::Account& currentAccount() const;
  const std::vector<OlmSession>* currentSessions(const std::string& identityKey) const;
  OlmSession readSession(const OlmSessionRow& row) const;
  std::string ownUserId() const { return transport_.userId(); }
  // The decryption itself, on copies; gives the plaintext and what to store.
  struct Decrypted {
    nlohmann::json plaintext;
    std::optional<OlmSession> session;           // the session that moved on, or the new one
    std::shared_ptr<olm::Account> account;       // the account without the used one-time key
  };
  tandrel::async::Future<Decrypted> decryptMessage(const ToDeviceEvent& event);
  tandrel::async::Future<void> markDeviceActive(const DeviceKeys& device);

  MatrixDeviceKeys signedDeviceKeys(const olm::Account& account) const;
  nlohmann::json signedOneTimeKeys(const olm::Account& account) const;
  nlohmann::json signedFallbackKeys(const olm::Account& account) const;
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
  EncryptionDeviceKeys& deviceKeys_;
  std::shared_ptr<MatrixSdkDatabase> database_;
  std::unique_ptr<EncryptionStorage> storage_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  // "<user id>;<sender key>" -> when its session was last restored.
  std::map<std::string, tandrel::async::TimePoint> restoredOlmSessionsTime_;
  MultiLock<std::string> deviceLock_;
  std::string deviceId_;
  AccountPickleKey pickleKey_;
  bool uploadKeysInFlight_ = false;
  std::optional<tandrel::async::SharedFuture<void>> oneTimeKeyUpdate_;
};

}  // namespace matrix::encryption
