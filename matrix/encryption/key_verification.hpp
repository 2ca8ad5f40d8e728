#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class SignableKey;
}

namespace matrix::encryption {

class Encryption;
class KeyVerification;

// What the verification dialog shows; error is final.
enum class KeyVerificationState {
  askChoice,
  askAccept,
  askSSSS,
  waitingAccept,
  askSas,
  showQRSuccess,
  confirmQRScan,
  waitingSas,
  done,
  error
};

// The methods a client offers.
enum class KeyVerificationMethod { emoji, numbers, qrShow, qrScan };

// The QR code modes of the Matrix format, by their mode byte.
enum class QRMode : std::uint8_t { verifyOtherUser = 0, verifySelfTrusted = 1, verifySelfUntrusted = 2 };

// A QR code payload this side shows, and the secret it carries.
struct QRCode {
  std::vector<std::uint8_t> payload;
  std::string secret;  // unpadded base64
};

// "KeyVerificationState.askSas" and so on.
std::string toString(KeyVerificationState state);

inline constexpr const char* kVerificationRequest = "m.key.verification.request";
inline constexpr const char* kVerificationReady = "m.key.verification.ready";
inline constexpr const char* kVerificationStart = "m.key.verification.start";
inline constexpr const char* kVerificationAccept = "m.key.verification.accept";
inline constexpr const char* kVerificationKey = "m.key.verification.key";
inline constexpr const char* kVerificationMac = "m.key.verification.mac";
inline constexpr const char* kVerificationDone = "m.key.verification.done";
inline constexpr const char* kVerificationCancel = "m.key.verification.cancel";
inline constexpr const char* kVerificationPrefix = "m.key.verification.";

namespace verification_detail {
// The texts of the list under key, others skipped; empty without one.
std::vector<std::string> textList(const nlohmann::json& object, const char* key);
bool contains(const std::vector<std::string>& list, const std::string& value);
}  // namespace verification_detail

// One method's steps ("m.sas.v1", "m.reciprocate.v1") inside its verification.
class KeyVerificationMethodSteps {
 public:
  explicit KeyVerificationMethodSteps(KeyVerification& request) : request_(request) {}
  virtual ~KeyVerificationMethodSteps() = default;

  virtual std::string type() const = 0;
  virtual tandrel::async::Future<void> sendStart() = 0;
  // Whether this side can take the other side's start as it is.
  virtual bool validateStart(const nlohmann::json& content) = 0;
  virtual tandrel::async::Future<void> handlePayload(std::string type, nlohmann::json content) = 0;

 protected:
  KeyVerification& request_;
};

// The seven emoji of a short authentication string: a number 0..63 of the
// Matrix emoji table.
struct KeyVerificationEmoji {
  int number = 0;
  // "" for a number outside the table.
  std::string emoji() const;
  std::string name() const;
};

// One interactive verification between this device and another device (of
// the own user or of another user), to-device or in a room.
//
// Every step, incoming or the user's, runs under the encryption's scope,
// outside any store transaction: an incoming step starts only once the
// answer that brought it has committed, and what it sends leaves after
// that. Steps count only from the verification's user and device.
class KeyVerification : public std::enable_shared_from_this<KeyVerification> {
 public:
  // Build through KeyVerificationManager::make.
  KeyVerification(Encryption& encryption, std::string userId, std::optional<std::string> deviceId,
                  std::optional<std::string> roomId);
  ~KeyVerification();
  KeyVerification(const KeyVerification&) = delete;
  KeyVerification& operator=(const KeyVerification&) = delete;

  static constexpr tandrel::async::Duration kActivityLimit = std::chrono::minutes(10);

  const std::string& userId() const { return userId_; }
  // "*" while a request to all own devices is unanswered.
  const std::optional<std::string>& deviceId() const { return deviceId_; }
  // Set for an in-room verification.
  const std::optional<std::string>& roomId() const { return roomId_; }
  // To-device: a generated id; in a room: the event id of the request.
  const std::optional<std::string>& transactionId() const { return transactionId_; }
  KeyVerificationState state() const { return state_; }
  bool weStarted() const { return weStarted_; }
  bool canceled() const { return canceled_; }
  const std::optional<std::string>& cancelCode() const { return cancelCode_; }
  const std::optional<std::string>& cancelReason() const { return cancelReason_; }
  const std::optional<std::string>& lastStepType() const { return lastStepType_; }
  const std::vector<std::string>& commonMethods() const { return commonMethods_; }
  const std::optional<std::string>& stepAfterUnlock() const { return stepAfterUnlock_; }
  tandrel::async::TimePoint lastActivity() const { return lastActivity_; }
  KeyVerificationMethodSteps* method() const { return method_.get(); }
  // The user and key ids the last MAC check verified.
  struct VerifiedKey {
    std::string userId;
    std::string keyId;  // a device id, or a cross-signing public key
  };
  const std::vector<VerifiedKey>& keysToSign() const { return keysToSign_; }
  const std::optional<std::string>& qrSecret() const { return qrSecret_; }

  // Runs after every state change.
  std::function<void()> onUpdate;

  // This side begins: to-device with a new transaction id. Waits for
  // secret storage first when the cross-signing keys are stored but not
  // cached on a cross-signed device.
  tandrel::async::Future<void> start();
  tandrel::async::Future<void> sendRequest();
  // One incoming step; steps of one verification run one after the other,
  // and a step seen before is ignored.
  tandrel::async::Future<void> handlePayload(std::string type, nlohmann::json content,
                                             std::optional<std::string> eventId = std::nullopt);
  // The user's answer to an incoming request or start.
  tandrel::async::Future<void> acceptVerification();
  tandrel::async::Future<void> rejectVerification();
  // Sends {"reason": code, "code": code} unless quiet or there is nobody to
  // send it to; then error.
  tandrel::async::Future<void> cancel(std::string code = "m.unknown", bool quiet = false);
  tandrel::async::Future<void> send(std::string type, nlohmann::json content);
  nlohmann::json makePayload(nlohmann::json content) const;
  // The content's "transaction_id", else its "m.relates_to" "event_id".
  static std::optional<std::string> getTransactionId(const nlohmann::json& content);

  bool isDone() const;
  void setState(KeyVerificationState state);
  // Another own device took over the request.
  void otherDeviceAccepted();
  // False (and cancelled with "m.timeout") after 10 minutes without
  // activity; true renews the activity time.
  tandrel::async::Future<bool> verifyActivity();
  // False (and cancelled with "m.unexpected_message") when the last step
  // handled is not one of `allowed`.
  tandrel::async::Future<bool> verifyLastStep(std::vector<std::string> allowed);
  std::vector<std::string> knownVerificationMethods() const;
  // Our part of the work ends; the QR secret is forgotten.
  void dispose();
  // The encryption is gone: later calls fail instead of reaching it.
  void detach() { encryption_ = nullptr; }

  // Whether an incoming step may come from this sender: the
  // verification's user and, once known, device (by its identity key when
  // the step came Olm-encrypted, else by the "from_device" it names).
  bool acceptsStepFrom(const std::string& senderId, const nlohmann::json& content,
                       const std::optional<std::string>& senderKey) const;

  // Short authentication strings, for the dialog; empty, or nothing done,
  // while the method is not SAS.
  std::vector<std::string> sasTypes() const;
  std::vector<int> sasNumbers() const;
  std::vector<KeyVerificationEmoji> sasEmojis() const;
  tandrel::async::Future<void> acceptSas();
  tandrel::async::Future<void> rejectSas();

  // QR codes (key_verification_qr.cpp).
  QRMode getOurQRMode() const;
  // The first and second key of the mode (unpadded base64); none when one
  // is unknown or a key that must be trusted is not.
  std::optional<std::pair<std::string, std::string>> getKeys(QRMode mode) const;
  // A new payload with a new secret; none without the keys.
  std::optional<QRCode> generateQrCode();

  // Secret storage for the cross-signing keys: unless `skip`, unlocks the
  // key that holds them and caches them, then goes on with the step that
  // waited for it.
  tandrel::async::Future<void> openSSSS(std::optional<std::string> keyOrPassphrase = std::nullopt,
                                        bool skip = false);
  // Once this verification verified the own master key: asks the devices
  // it verified for the secrets this device lacks, at once and again after
  // 10 s and after 70 s, each time only for what is still missing. The
  // other device may not trust this one yet when the first ask arrives.
  tandrel::async::Future<void> maybeRequestSSSSSecrets(int attempt = 0);
  static constexpr tandrel::async::Duration kSecretsRetryDelays[] = {std::chrono::seconds(10),
                                                                     std::chrono::seconds(60)};

  // --- For the methods ---
  Encryption& encryption() const;
  void setLastStepType(std::string type) { lastStepType_ = std::move(type); }
  void setKeysToSign(std::vector<VerifiedKey> keys) { keysToSign_ = std::move(keys); }
  void setStepAfterUnlock(std::optional<std::string> step) { stepAfterUnlock_ = std::move(step); }
  std::string ownUserId() const;
  std::string ownDeviceId() const;
  // Cross-signing as this device sees it.
  bool ownMasterKeyVerified() const;
  // Whether the own device of that id is signed up to the own master key.
  bool ownDeviceSignedByMaster(const std::string& deviceId) const;
  bool crossSigningEnabled() const;
  tandrel::async::Future<bool> crossSigningCached() const;
  // False only when this device is signed up to the own master key.
  bool isUnknownSession() const;
  // The keys the last MAC check verified, as the lists hold them now.
  std::vector<const SignableKey*> keysToSignIn() const;
  // Signs them with the cross-signing keys.
  tandrel::async::Future<void> signKeys();
  // The methods of ours that both sides can use with `theirs`.
  std::vector<std::string> calculatePossibleMethods(const std::vector<std::string>& ours,
                                                    const std::vector<std::string>& theirs) const;

 private:
  // Runs `work` under the encryption's scope, so it ends with the
  // encryption instead of reaching it after.
  template <class F>
  tandrel::async::Future<void> inScope(F work);
  tandrel::async::Future<void> handlePayloadIn(std::string type, nlohmann::json content,
                                               std::optional<std::string> eventId);
  // False when it stopped early (a cancel, an ignored start, a failed check).
  tandrel::async::Future<bool> handleStep(const std::string& type, const nlohmann::json& content,
                                          const std::optional<std::string>& eventId,
                                          std::optional<std::string>& rememberedStep);
  tandrel::async::Future<void> acceptVerificationIn();
  tandrel::async::Future<void> sendIn(std::string type, nlohmann::json content);
  tandrel::async::Future<void> cancelIn(std::string code, bool quiet);
  // The other device is known, after one refresh of the user's keys when
  // needed; else cancelled with "org.quorvelchat.unknown_device".
  tandrel::async::Future<bool> deviceCheck();
  // commonMethods of ours and theirs; none: cancelled with "m.unknown_method".
  tandrel::async::Future<bool> negotiate(const nlohmann::json& content);
  void takeAddressing(const nlohmann::json& content, const std::optional<std::string>& eventId);
  std::unique_ptr<KeyVerificationMethodSteps> makeVerificationMethod(const std::string& type);

  Encryption* encryption_;
  std::string userId_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> roomId_;
  std::optional<std::string> transactionId_;
  bool weStarted_ = false;
  std::unique_ptr<KeyVerificationMethodSteps> method_;
  std::vector<std::string> commonMethods_;
  std::optional<nlohmann::json> pendingStartContent_;
  std::optional<std::string> stepAfterUnlock_;
  std::vector<VerifiedKey> keysToSign_;
  tandrel::async::TimePoint lastActivity_;
  std::optional<std::string> lastStepType_;
  KeyVerificationState state_ = KeyVerificationState::waitingAccept;
  bool canceled_ = false;
  std::optional<std::string> cancelCode_;
  std::optional<std::string> cancelReason_;
  std::optional<std::string> qrSecret_;
  // Incoming steps one at a time; the ones handled, by event id or by
  // type and content, so one delivered twice counts once.
  tandrel::async::SharedFuture<void> payloadTail_;
  std::set<std::string> handledSteps_;
};

}  // namespace matrix::encryption
