#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <set>

#include "matrix/encryption/bootstrap.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/doors/sync_encryption.hpp"
#include "matrix/encryption/key_manager.hpp"
#include "matrix/encryption/key_verification_manager.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/encryption/room_event_encryption.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace matrix {
class MatrixSdkDatabase;
}

namespace matrix::encryption {

// The end-to-end encryption of one account: its doors into sync processing
// and the send path, routed to the parts that do the work. It reaches the
// client only through the transport and the room source, which outlive it.
//
// Work it starts from an answer (the one-time-key upkeep) starts once the
// answer has committed, detached from it and outside its transaction; it
// ends with this object and its failures are only logged.
class Encryption : public SyncEncryption,
                   public RoomEventEncryption,
                   public std::enable_shared_from_this<Encryption> {
 public:
  // `database` is the client's store. Build it with std::make_shared.
  Encryption(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
             EncryptionDeviceKeys& deviceKeys, std::shared_ptr<MatrixSdkDatabase> database);
  ~Encryption() override;
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // Restores the pickled account (none: creates one and uploads its device
  // keys) and stores it when it is new or was pickled the older way. The
  // account is pickled under a random key kept in the keyring, made on the
  // first start with a keyring; without one, under the key of the user id.
  tandrel::async::Future<void> init(std::optional<std::string> pickledOlmAccount);

  // For a dehydrated device, on a store of its own: its account pickled
  // under the key made from `keyText`, restored from the pickle or (none)
  // created and stored on the server as the device with `algorithm`. No
  // backup upload starts, and a message it cannot read starts no session
  // restore: it cannot send.
  tandrel::async::Future<void> initDehydrated(std::optional<std::string> pickledOlmAccount, std::string deviceId,
                                              std::string keyText, std::string algorithm);

  bool enabled() const { return olmManager_.hasAccount(); }
  const std::string& ourDeviceId() const { return ourDeviceId_; }
  std::optional<std::string> identityKey() const { return olmManager_.identityKey(); }
  std::optional<std::string> fingerprintKey() const { return olmManager_.fingerprintKey(); }
  std::optional<std::string> pickledOlmAccount() const { return olmManager_.pickledOlmAccount(); }
  const std::shared_ptr<MatrixSdkDatabase>& olmDatabase() const { return database_; }
  const EncryptionRoomSource& rooms() const { return rooms_; }
  OlmManager& olmManager() { return olmManager_; }
  const OlmManager& olmManager() const { return olmManager_; }
  KeyManager& keyManager() { return keyManager_; }
  const KeyManager& keyManager() const { return keyManager_; }
  SSSS& ssss() { return ssss_; }
  CrossSigning& crossSigning() { return crossSigning_; }
  EncryptionTransport& transport() { return transport_; }
  EncryptionDeviceKeys& deviceKeys() { return deviceKeys_; }

  // A new set-up run, already at its first question. It talks to the
  // network and waits for sync: never start it inside an answer.
  std::shared_ptr<Bootstrap> bootstrap(Bootstrap::OnUpdate onUpdate) {
    return Bootstrap::start(*this, std::move(onUpdate));
  }
  // The dehydrated-device step of a set-up, with the key in use; none:
  // skipped. It handles its own failures.
  std::function<tandrel::async::Future<void>(OpenSSSS&)> dehydratedDeviceSetup;
  KeyVerificationManager& keyVerificationManager() { return keyVerificationManager_; }
  // The scope of the work this object starts: it ends with it.
  tandrel::async::CancellationScope& scope() { return *scope_; }

  // The doors of sync processing. To-device messages are decrypted (one
  // delivered again is dropped) and dispatched; what their handlers send
  // (a session restore, a replay) starts once the answer has committed.
  // Until room keys join, room events pass through unchanged.
  tandrel::async::Future<std::vector<ToDeviceEvent>> handleToDeviceEvents(
      std::vector<ToDeviceEvent> events, SessionChanges& changes) override;
  tandrel::async::Future<MatrixEvent> decryptRoomEvent(std::string roomId, MatrixEvent event,
                                                       bool live, SessionChanges& changes) override;
  // Marks the lists of changed users outdated in the answer's transaction;
  // their keys are fetched once it has committed.
  tandrel::async::Future<void> handleDeviceLists(DeviceListsUpdate deviceLists,
                                                 SessionChanges& changes) override;
  // Verification steps in a room start once the answer has committed.
  void handleRoomEvent(const std::string& roomId, const MatrixEvent& event, SessionChanges& changes) override;
  // After each sync: finished and idle verifications are dropped.
  void onSync();
  tandrel::async::Future<Release> holdDevices(std::vector<std::string> identityKeys) override;
  void handleOneTimeKeyCounts(std::optional<std::map<std::string, std::int64_t>> counts,
                              std::optional<std::vector<std::string>> fallbackKeyTypes,
                              SessionChanges& changes) override;
  // Once the answer has committed: a backup upload, unless one runs.
  void handleAnswerProcessed(SessionChanges& changes) override;
  // 100 before the account exists, as for a client without encryption.
  std::int64_t maxNumberOfOneTimeKeys() const override;

  // Starts the one-time-key upkeep detached and returns at once.
  void handleDeviceOneTimeKeysCount(std::optional<std::map<std::string, std::int64_t>> counts,
                                    std::optional<std::vector<std::string>> fallbackKeyTypes);

  // Outside an answer: the decrypted message, or on failure the message as
  // it came (the failure logged, reported and a session restore started).
  tandrel::async::Future<ToDeviceEvent> decryptToDeviceEvent(ToDeviceEvent event);
  // Outside an answer: dispatches a decrypted or plain message.
  tandrel::async::Future<void> handleToDeviceEvent(ToDeviceEvent event);
  tandrel::async::Future<EncryptionTransport::JsonByUserAndDevice> encryptToDeviceMessage(
      std::vector<DeviceKeys> devices, std::string type, nlohmann::json payload) {
    return olmManager_.encryptToDeviceMessage(std::move(devices), std::move(type), std::move(payload));
  }
  // Takes the blocked, unsigned and own devices out of `devices` (so the
  // caller sees whom it went to), then encrypts and sends.
  tandrel::async::Future<void> sendToDeviceEncrypted(std::vector<DeviceKeys>& devices, std::string type,
                                                     nlohmann::json payload);

  // With an Olm account and a way to share room keys.
  bool canEncrypt() const override;
  tandrel::async::Future<nlohmann::json> encryptGroupMessagePayload(std::string roomId,
                                                                    nlohmann::json content,
                                                                    std::string type) override;

  // A room event decrypted with the sessions in memory: the event it
  // carries, an undecryptable "m.room.encrypted" event (the retryable form
  // keeps the encrypted keys and "can_request_session"), or the event as it
  // is when it holds no Megolm ciphertext. Fails only on a decrypted payload
  // without content or type.
  MatrixEvent decryptRoomEventSync(const std::string& roomId, const MatrixEvent& event);
  // The same, loading the session from the store first; never fails: on an
  // error the event comes back as it is.
  tandrel::async::Future<MatrixEvent> decryptRoomEventLoaded(std::string roomId, MatrixEvent event);

 private:
  struct ChosenPickleKey {
    AccountPickleKey key;
    bool isNew = false;  // not yet in the keyring
  };
  // The key of this account's pickles and the text older pickles used.
  tandrel::async::Future<ChosenPickleKey> choosePickleKey();
  // Runs `work` under this object's scope, outside any transaction; a
  // failure is logged.
  void startDetached(std::function<tandrel::async::Future<void>()> work);
  // Once the answer has committed: `work` starts detached.
  template <class F>
  void afterAnswer(SessionChanges& changes, F work);
  // In an answer: a failure is reported and the restore starts once the
  // answer has committed.
  tandrel::async::Future<ToDeviceEvent> decryptInAnswer(ToDeviceEvent event, SessionChanges& changes);
  // decryptRoomEventLoaded without asking for a missing session.
  tandrel::async::Future<MatrixEvent> decryptWithLoading(std::string roomId, MatrixEvent event);
  // The session an undecryptable result may still get (from the backup).
  struct MissingSession {
    std::string sessionId;
    std::string senderKey;
  };
  static std::optional<MissingSession> missingSession(const MatrixEvent& encrypted, const MatrixEvent& result);
  void requestMissingSession(const std::string& roomId, const MissingSession& missing);
  tandrel::async::Future<void> dispatch(const ToDeviceEvent& event, SessionChanges* changes);
  void failedToDecrypt(const ToDeviceEvent& event, std::exception_ptr error, SessionChanges* changes);
  // After an unlock: self-signs this device with the key when it holds the
  // master key and the device or the master key is not trusted yet.
  tandrel::async::Future<void> selfSignAfterUnlock(OpenSSSS& key);
  // This device is not in the own list or not signed by the account.
  bool isUnknownSession() const;
  // The identity of an encrypted message for this device: its sender key
  // and a hash of its ciphertext; none for a message not for this device.
  std::optional<std::string> messageIdentity(const ToDeviceEvent& event) const;

  EncryptionTransport& transport_;
  const EncryptionRoomSource& rooms_;
  EncryptionDeviceKeys& deviceKeys_;
  std::shared_ptr<MatrixSdkDatabase> database_;
  std::string ourDeviceId_;
  bool dehydrated_ = false;
  SSSS ssss_;
  OlmManager olmManager_;
  KeyManager keyManager_;
  CrossSigning crossSigning_;
  KeyVerificationManager keyVerificationManager_{*this};
  // The messages decrypted lately, oldest first: one delivered again (an
  // answer whose token was not kept) is dropped, not decrypted again.
  struct SeenMessages {
    std::set<std::string> held;
    std::deque<std::string> order;
    std::set<std::string> staged;  // by the running transaction
  };
  std::shared_ptr<SeenMessages> seen_ = std::make_shared<SeenMessages>();
  // Last: ends the detached work before what it uses.
  std::unique_ptr<tandrel::async::CancellationScope> scope_;
};

}  // namespace matrix::encryption
