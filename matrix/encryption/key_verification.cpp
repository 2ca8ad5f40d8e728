/*
 * Carries one verification between this device and another from the first request to done or
 * error. Incoming steps enter through handlePayload, are queued by handlePayloadIn and interpreted
 * by handleStep, which deals with the shared steps itself and leaves the others to the SAS or QR
 * object in method_. Outgoing steps go through sendIn, which addresses them to devices or to a
 * room. lastStepType_ records how far the exchange has come and decides which step or user answer
 * is allowed next, while setState reports progress through onUpdate. A refused step usually ends
 * in cancelIn, after which further steps are ignored.
 */
#include "matrix/encryption/key_verification.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/key_verification_manager.hpp"
#include "matrix/encryption/key_verification_qr.hpp"
#include "matrix/encryption/key_verification_sas.hpp"
#include "matrix/src/utils/canonical_json.hpp"

namespace matrix::encryption {

using tandrel::async::Clock;
using tandrel::async::Future;

namespace {

using verification_detail::contains;
using verification_detail::textList;

// Matches the show and scan methods by prefix. The reciprocate method belongs to QR codes too, but
// has to be tested for separately.
constexpr const char* kQrCodePrefix = "m.qr_code";
// Allows for clocks that disagree: a request dated 4 minutes ahead passes, one dated 6 minutes
// ahead is refused.
constexpr auto kFutureLimit = std::chrono::minutes(5);
// A refused request older than this is dropped without sending a cancel; a younger one, or one
// without a usable timestamp, is answered.
constexpr auto kQuietAfter = std::chrono::minutes(20);

std::string joined(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
  return text + "]";
}

}  // namespace

namespace verification_detail {

// Entries that are not strings are skipped, and a missing or malformed list comes back empty, so
// callers treat bad input like an offer of nothing.
std::vector<std::string> textList(const nlohmann::json& object, const char* key) {
  std::vector<std::string> texts;
  if (!object.is_object()) return texts;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return texts;
  for (const auto& entry : *found) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace verification_detail

std::string toString(KeyVerificationState state) {
  // Indexed by the numeric value of the state, so the names have to stay in the order of the enum,
  // and a new state needs its name at the matching place.
  static constexpr const char* names[] = {"askChoice",     "askAccept",     "askSSSS", "waitingAccept",
                                          "askSas",        "showQRSuccess", "confirmQRScan",
                                          "waitingSas",    "done",          "error"};
  return std::string("KeyVerificationState.") + names[static_cast<int>(state)];
}

std::string KeyVerificationEmoji::emoji() const {
  const auto& table = sas::emojiTable();
  // A number outside the table gives an empty string instead of reading past its end; name below
  // does the same.
  return number >= 0 && number < static_cast<int>(table.size()) ? table[number].emoji : "";
}

std::string KeyVerificationEmoji::name() const {
  const auto& table = sas::emojiTable();
  return number >= 0 && number < static_cast<int>(table.size()) ? table[number].name : "";
}

// The payload queue starts with a future that is already complete, so the first step has nothing
// to wait for. The activity limit runs from construction.
KeyVerification::KeyVerification(Encryption& encryption, std::string userId,
                                 std::optional<std::string> deviceId, std::optional<std::string> roomId)
    : encryption_(&encryption),
      userId_(std::move(userId)),
      deviceId_(std::move(deviceId)),
      roomId_(std::move(roomId)),
      lastActivity_(Clock::current()->now()),
      payloadTail_(tandrel::async::readyFuture().share()) {}

KeyVerification::~KeyVerification() = default;

Encryption& KeyVerification::encryption() const {
  if (!encryption_) throw std::logic_error("The encryption of this verification has ended");
  return *encryption_;
}

std::string KeyVerification::ownUserId() const { return encryption().transport().userId(); }

std::string KeyVerification::ownDeviceId() const { return encryption().ourDeviceId(); }

template <class F>
Future<void> KeyVerification::inScope(F work) {
  // The lambdas passed in capture a bare this, so the closure carries a shared pointer to the
  // object along with the work. That requires the verification to be owned by a shared_ptr;
  // otherwise shared_from_this throws.
  auto& scope = encryption().scope();
  co_await scope.run([self = shared_from_this(), work = std::move(work)]() mutable { return work(); });
}

bool KeyVerification::isDone() const {
  return canceled_ || state_ == KeyVerificationState::done || state_ == KeyVerificationState::error;
}

void KeyVerification::setState(KeyVerificationState state) {
  // Error is final. A step that was suspended while the verification got cancelled may still ask
  // for another state when it resumes, and that neither takes effect nor calls onUpdate.
  if (state_ == KeyVerificationState::error) return;
  state_ = state;
  if (onUpdate) onUpdate();
}

// Ends this side locally, without sending anything. The code and reason are set before setState so
// that onUpdate can already read them.
void KeyVerification::otherDeviceAccepted() {
  canceled_ = true;
  cancelCode_ = "m.accepted";
  cancelReason_ = "m.accepted";
  setState(KeyVerificationState::error);
}

void KeyVerification::dispose() {
  Logs::instance().i("[Key Verification] disposing object...");
  qrSecret_.reset();
}

// Steps sent to devices carry transaction_id, and steps in a room refer to the event of the
// request through m.relates_to. The first form wins if both are there.
std::optional<std::string> KeyVerification::getTransactionId(const nlohmann::json& content) {
  if (const auto id = tryGet<std::string>(content, "transaction_id", TryGet::silent)) return id;
  if (content.is_object()) {
    if (const auto relation = content.find("m.relates_to"); relation != content.end()) {
      return tryGet<std::string>(*relation, "event_id", TryGet::silent);
    }
  }
  return std::nullopt;
}

// Adds the sending device and the reference that getTransactionId reads on arrival. The first
// request in a room has no id yet and goes out without a reference; sendIn takes the id from the
// event it creates.
nlohmann::json KeyVerification::makePayload(nlohmann::json content) const {
  content["from_device"] = ownDeviceId();
  if (transactionId_) {
    if (roomId_) {
      content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", *transactionId_}};
    } else {
      content["transaction_id"] = *transactionId_;
    }
  }
  return content;
}

std::vector<std::string> KeyVerification::knownVerificationMethods() const {
  const auto& methods = encryption().keyVerificationManager().methods();
  std::vector<std::string> known;
  // Numbers and emoji are two displays of the same SAS method, so either one is enough to offer
  // it, and it is listed once.
  if (methods.count(KeyVerificationMethod::numbers) || methods.count(KeyVerificationMethod::emoji)) {
    known.push_back(KeyVerificationSas::kType);
  }
  // With another user, QR codes are offered only once our own master key is verified. Between our
  // own devices that condition does not apply here.
  const bool qrPossible = userId_ == ownUserId() || ownMasterKeyVerified();
  if (qrPossible && methods.count(KeyVerificationMethod::qrShow)) {
    known.push_back(kQrShowMethod);
    known.push_back(KeyVerificationQrReciprocate::kType);
  }
  if (qrPossible && methods.count(KeyVerificationMethod::qrScan)) {
    known.push_back(kQrScanMethod);
    if (!contains(known, KeyVerificationQrReciprocate::kType)) known.push_back(KeyVerificationQrReciprocate::kType);
  }
  return known;
}

// Show and scan are left out of the plain intersection because they pair crosswise. If we offer
// SAS, show and reciprocate, they offer SAS, scan and reciprocate, and isQrSupported agrees, the
// result is SAS, reciprocate and show, as seen from our side.
std::vector<std::string> KeyVerification::calculatePossibleMethods(const std::vector<std::string>& ours,
                                                                   const std::vector<std::string>& theirs) const {
  std::vector<std::string> possible;
  for (const auto& method : ours) {
    if (contains(theirs, method) && method.rfind(kQrCodePrefix, 0) != 0) possible.push_back(method);
  }
  if (!isQrSupported(ours, theirs)) {
    // Reciprocate is the step that follows a scan, so it is of no use without a QR code to scan.
    possible.erase(std::remove(possible.begin(), possible.end(), KeyVerificationQrReciprocate::kType),
                   possible.end());
    return possible;
  }
  if (contains(theirs, kQrScanMethod) && contains(ours, kQrShowMethod)) possible.push_back(kQrShowMethod);
  if (contains(theirs, kQrShowMethod) && contains(ours, kQrScanMethod)) possible.push_back(kQrScanMethod);
  return possible;
}

// The user has to match in any case. As long as no single device is fixed, each device of that
// user may answer. Afterwards a given sender key is compared with the stored key of the fixed
// device, and from_device counts only if there is no sender key.
bool KeyVerification::acceptsStepFrom(const std::string& senderId, const nlohmann::json& content,
                                      const std::optional<std::string>& senderKey) const {
  if (senderId != userId_) return false;
  if (!deviceId_ || *deviceId_ == "*") return true;
  if (senderKey) {
    const auto& lists = encryption().deviceKeys().userDeviceKeys();
    const auto list = lists.find(userId_);
    if (list == lists.end()) return false;
    const auto device = list->second.deviceKeys.find(*deviceId_);
    return device != list->second.deviceKeys.end() && device->second.curve25519Key() == *senderKey;
  }
  const auto fromDevice = tryGet<std::string>(content, "from_device", TryGet::silent);
  return !fromDevice || *fromDevice == *deviceId_;
}

// Fills in what is still missing and leaves known values alone. An event id goes before the
// transaction_id in the content, because in a room the request event itself names the
// verification.
void KeyVerification::takeAddressing(const nlohmann::json& content, const std::optional<std::string>& eventId) {
  if (!deviceId_) deviceId_ = tryGet<std::string>(content, "from_device", TryGet::silent);
  if (!transactionId_) transactionId_ = eventId ? eventId : tryGet<std::string>(content, "transaction_id", TryGet::silent);
}

std::unique_ptr<KeyVerificationMethodSteps> KeyVerification::makeVerificationMethod(const std::string& type) {
  if (type == KeyVerificationSas::kType) return std::make_unique<KeyVerificationSas>(*this);
  if (type == KeyVerificationQrReciprocate::kType) return std::make_unique<KeyVerificationQrReciprocate>(*this);
  throw std::invalid_argument("Unkown method type");
}

// --- Starting ---

Future<void> KeyVerification::start() {
  return inScope([this]() -> Future<void> {
    // A request to devices needs its id before it is sent. In a room the id comes from the sent
    // event instead.
    if (!roomId_) transactionId_ = encryption().transport().newTransactionId();
    if (crossSigningEnabled() && !co_await crossSigningCached() && !isUnknownSession()) {
      // Signing will need secrets that are not cached, so the user is asked to unlock them first.
      // openSSSS reads this mark and then carries on with sendRequest, even if the unlocking is
      // skipped.
      setStepAfterUnlock("request");
      setState(KeyVerificationState::askSSSS);
      co_return;
    }
    co_await sendRequest();
  });
}

Future<void> KeyVerification::sendRequest() {
  return inScope([this]() -> Future<void> {
    nlohmann::json content = {{"methods", knownVerificationMethods()}};
    if (!roomId_) content["timestamp"] = millisecondsSinceEpoch(Clock::current()->now());
    co_await sendIn(kVerificationRequest, std::move(content));
    weStarted_ = true;
    setState(KeyVerificationState::waitingAccept);
    lastActivity_ = Clock::current()->now();
  });
}

// --- Sending ---

Future<void> KeyVerification::send(std::string type, nlohmann::json content) {
  return inScope([this, type = std::move(type), content = std::move(content)]() mutable {
    return sendIn(std::move(type), std::move(content));
  });
}

Future<void> KeyVerification::sendIn(std::string type, nlohmann::json content) {
  auto& logs = Logs::instance();
  auto& encryption = this->encryption();
  content = makePayload(std::move(content));
  logs.i("[Key Verification] Sending type " + type + ": " + content.dump());
  if (!roomId_) {
    logs.i("[Key Verification] Sending to " + userId_ + " device " + deviceId_.value_or("") + "...");
    const auto& lists = encryption.deviceKeys().userDeviceKeys();
    const auto list = lists.find(userId_);
    std::vector<DeviceKeys> devices;
    if (deviceId_ == "*") {
      // Before one device has answered, only a request or a cancel makes sense for all of them.
      // Other types are logged and dropped without an exception.
      if (type != kVerificationRequest && type != kVerificationCancel) {
        logs.e("[Key Verification] Tried to broadcast and un-broadcastable type: " + type);
        co_return;
      }
      if (list != lists.end()) {
        for (const auto& [id, device] : list->second.deviceKeys) {
          if (device.hasValidSignatureChain(true, nullptr, true)) devices.push_back(device);
        }
      }
    } else {
      // The empty iterator is only a filler for a missing list or device id. The test below checks
      // those two cases first and so never compares it.
      const auto device = list == lists.end() || !deviceId_ ? std::map<std::string, DeviceKeys>::const_iterator{}
                                                            : list->second.deviceKeys.find(*deviceId_);
      if (list == lists.end() || !deviceId_ || device == list->second.deviceKeys.end()) {
        logs.e("[Key Verification] Unknown device");
        co_return;
      }
      devices.push_back(device->second);
    }
    co_await encryption.sendToDeviceEncrypted(devices, type, std::move(content));
    co_return;
  }
  logs.i("[Key Verification] Sending to " + userId_ + " in room " + *roomId_ + "...");
  auto eventType = type;
  if (type == kVerificationRequest) {
    // A request is a message that clients without verification still show.
    eventType = "m.room.message";
    content["msgtype"] = kVerificationRequest;
    content["to"] = userId_;
    content["body"] = std::string("Attempting verification request. (") + kVerificationRequest +
                      ") Apparently your client doesn't support this";
  }
  const auto eventId = co_await encryption.transport().sendRoomEvent(*roomId_, eventType, std::move(content));
  // The first event sent to a room gives the verification its id. It can be registered with the
  // manager only now that the id is known; later sends leave both alone.
  if (!transactionId_ && eventId) {
    transactionId_ = eventId;
    encryption.keyVerificationManager().addRequest(shared_from_this());
  }
}

// --- Cancelling and time limits ---

Future<void> KeyVerification::cancel(std::string code, bool quiet) {
  return inScope([this, code = std::move(code), quiet]() mutable { return cancelIn(std::move(code), quiet); });
}

// Ends the verification locally even if the other side cannot be told. Nothing is sent when quiet
// is set, or when neither a device nor a room is known.
Future<void> KeyVerification::cancelIn(std::string code, bool quiet) {
  if (!quiet && (deviceId_ || roomId_)) {
    // A handler cannot contain co_await, but the same pattern as in handlePayloadIn also keeps the
    // failed send from skipping the state change below.
    std::exception_ptr failure;
    try {
      co_await sendIn(kVerificationCancel, {{"reason", code}, {"code", code}});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) Logs::instance().w("[Key Verification] Could not send the cancel", describeException(failure));
  }
  canceled_ = true;
  cancelCode_ = code;
  setState(KeyVerificationState::error);
}

// Each successful check starts the limit anew, so it measures the pause between steps and not the
// whole exchange. A pause of exactly kActivityLimit already counts as a timeout.
Future<bool> KeyVerification::verifyActivity() {
  const auto now = Clock::current()->now();
  if (lastActivity_ + kActivityLimit > now) {
    lastActivity_ = now;
    co_return true;
  }
  co_await cancelIn("m.timeout", false);
  co_return false;
}

// Returns false only after the verification has been cancelled, so a caller just has to stop. With
// no step recorded yet, every allowed list fails.
Future<bool> KeyVerification::verifyLastStep(std::vector<std::string> allowed) {
  if (!co_await verifyActivity()) co_return false;
  if (lastStepType_ && contains(allowed, *lastStepType_)) co_return true;
  Logs::instance().e("[KeyVerificaton] lastStep mismatch cancelling, expected from " + joined(allowed) + " was " +
                     lastStepType_.value_or("null"));
  co_await cancelIn("m.unexpected_message", false);
  co_return false;
}

// --- Incoming steps ---

Future<void> KeyVerification::handlePayload(std::string type, nlohmann::json content,
                                            std::optional<std::string> eventId) {
  return inScope([this, type = std::move(type), content = std::move(content),
                  eventId = std::move(eventId)]() mutable {
    return handlePayloadIn(std::move(type), std::move(content), std::move(eventId));
  });
}

Future<void> KeyVerification::handlePayloadIn(std::string type, nlohmann::json content,
                                              std::optional<std::string> eventId) {
  // One step at a time, in the order they came.
  tandrel::async::Completer<void> turn;
  // Each call puts its own future at the end of the queue and waits for the one it replaced. With
  // A running, B waits for A and C waits for B.
  auto previous = std::exchange(payloadTail_, turn.future().share());
  // Completes the turn on every way out, early returns and exceptions included. Otherwise the
  // steps queued behind this one would wait forever.
  struct EndOfTurn {
    tandrel::async::Completer<void>& turn;
    ~EndOfTurn() { turn.complete(); }
  } endOfTurn{turn};
  try {
    co_await previous;
  } catch (...) {
  }
  // Tested after the wait, since a step ahead in the queue may have ended the verification.
  if (isDone()) co_return;
  // Canonical JSON makes two copies of a device message equal even if their keys come in a
  // different order. The entry is made before handling, so a step that fails is not run again when
  // it is repeated.
  const auto step = eventId ? *eventId : type + "|" + canonicalJson(content);
  if (!handledSteps_.insert(step).second) {
    Logs::instance().i("[Key Verification] Ignoring a " + type + " that was handled before");
    co_return;
  }
  Logs::instance().i("[Key Verification] Received type " + type + ": " + content.dump());
  auto remembered = lastStepType_;
  std::exception_ptr failure;
  try {
    const bool finished = co_await handleStep(type, content, eventId, remembered);
    // If handleStep or the method has moved lastStepType_ on its own, that value stands. Otherwise
    // a finished step is recorded here, and a refused one leaves no trace.
    if (finished && lastStepType_ == remembered) lastStepType_ = type;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  Logs::instance().e("[Key Verification] An error occured", describeException(failure));
  // Placed after the handler because C++ does not allow co_await inside a catch block.
  co_await cancelIn("m.invalid_message", false);
}

// Refreshes the user's device keys once if the device is not known, then looks again before giving
// up with a cancel.
Future<bool> KeyVerification::deviceCheck() {
  const auto known = [this] {
    if (!deviceId_) return false;
    const auto& lists = encryption().deviceKeys().userDeviceKeys();
    const auto list = lists.find(userId_);
    return list != lists.end() && list->second.deviceKeys.count(*deviceId_) > 0;
  };
  if (!known()) co_await encryption().deviceKeys().updateUserDeviceKeys({userId_});
  if (known()) co_return true;
  co_await cancelIn("org.quorvelchat.unknown_device", false);
  co_return false;
}

Future<bool> KeyVerification::negotiate(const nlohmann::json& content) {
  commonMethods_ = calculatePossibleMethods(knownVerificationMethods(), textList(content, "methods"));
  if (!commonMethods_.empty()) co_return true;
  co_await cancelIn("m.unknown_method", false);
  co_return false;
}

// Returns true if the step was accepted and may be recorded, false if it was refused or ignored.
// rememberedStep is the caller's copy of the last step; changing it together with lastStepType_
// lets the caller still record the present type.
Future<bool> KeyVerification::handleStep(const std::string& type, const nlohmann::json& content,
                                         const std::optional<std::string>& eventId,
                                         std::optional<std::string>& rememberedStep) {
  auto& logs = Logs::instance();
  if (type == kVerificationRequest) {
    takeAddressing(content, eventId);
    const auto now = Clock::current()->now();
    const auto timestamp = content.is_object() && content.contains("timestamp") && content["timestamp"].is_number_integer()
                               ? std::optional(timestampFromMilliseconds(content["timestamp"].get<std::int64_t>()))
                               : std::nullopt;
    if (!timestamp || *timestamp < now - kActivityLimit || *timestamp > now + kFutureLimit) {
      logs.w("[Key Verification] Request is too old or too far in the future, cancelling");
      co_await cancelIn("m.timeout", timestamp && *timestamp < now - kQuietAfter);
      co_return false;
    }
    if (!co_await deviceCheck()) co_return false;
    if (!co_await negotiate(content)) co_return false;
    setState(KeyVerificationState::askAccept);
    co_return true;
  }

  if (type == kVerificationReady) {
    const auto fromDevice = tryGet<std::string>(content, "from_device", TryGet::silent);
    if (deviceId_ == "*") {
      deviceId_ = fromDevice;
      if (!transactionId_) transactionId_ = eventId ? eventId : tryGet<std::string>(content, "transaction_id", TryGet::silent);
      // Our request went to every own device: the others stand down.
      const auto& lists = encryption().deviceKeys().userDeviceKeys();
      std::vector<DeviceKeys> others;
      if (const auto list = lists.find(ownUserId()); list != lists.end()) {
        for (const auto& [id, device] : list->second.deviceKeys) {
          if (id != ownDeviceId() && id != fromDevice) others.push_back(device);
        }
      }
      if (!others.empty()) {
        // Sent past sendIn, which would now address the device that accepted, and past cancelIn,
        // which would end this verification as well.
        co_await encryption().sendToDeviceEncrypted(
            others, kVerificationCancel,
            makePayload({{"reason", "Another device accepted the request"}, {"code", "m.accepted"}}));
      }
    }
    if (!deviceId_) deviceId_ = fromDevice;
    if (!co_await deviceCheck()) co_return false;
    if (!co_await negotiate(content)) co_return false;
    // Set before the state changes below, so that an onUpdate called from them already finds the
    // ready step recorded.
    lastStepType_ = kVerificationReady;
    generateQrCode();
    const auto known = knownVerificationMethods();
    if (isQrSupported(known, textList(content, "methods"))) {
      setState(KeyVerificationState::askChoice);
    } else if (contains(known, KeyVerificationSas::kType)) {
      // Without QR support calculatePossibleMethods leaves nothing but SAS, and negotiate has made
      // sure that the list is not empty, so front is the SAS method.
      method_ = makeVerificationMethod(commonMethods_.front());
      co_await method_->sendStart();
      setState(KeyVerificationState::waitingAccept);
    }
    co_return true;
  }

  if (type == kVerificationStart) {
    takeAddressing(content, eventId);
    const auto methodName = tryGet<std::string>(content, "method", TryGet::silent);
    if (method_) {
      // Both sides started: the start for the other method is wrong, and of
      // two for the same method the one from the lower identity wins.
      if (methodName != method_->type()) {
        co_await cancelIn("m.unexpected_message", false);
        co_return false;
      }
      const auto ours = ownUserId() + "|" + ownDeviceId();
      const auto theirs = userId_ + "|" + deviceId_.value_or("");
      // Both sides compare the same two strings and so agree without another message. With ours as
      // A|1 and theirs as B|1, our start stands and theirs is ignored; the other side sees the
      // order reversed and gives way.
      if (ours < theirs) co_return false;
      weStarted_ = false;
      // Our own start is withdrawn, so the exchange goes back to the point where a start is
      // allowed. Without this, verifyLastStep below could refuse the start that won.
      lastStepType_ = kVerificationRequest;
      rememberedStep = kVerificationRequest;
    }
    if (!co_await verifyLastStep({kVerificationRequest, kVerificationReady})) co_return false;
    if (!methodName || !contains(knownVerificationMethods(), *methodName) ||
        (lastStepType_ == kVerificationRequest && !contains(commonMethods_, *methodName))) {
      co_await cancelIn("m.unknown_method", false);
      co_return false;
    }
    if (!co_await deviceCheck()) co_return false;
    // Replaces the object behind a start of ours that lost, so nothing of its progress carries
    // over.
    method_ = makeVerificationMethod(*methodName);
    logs.i("handling start in method.....");
    co_await method_->handlePayload(type, content);
    co_return true;
  }

  if (type == kVerificationDone) {
    // Only the side that is showing a successful QR code answers here. In other states the message
    // is recorded and changes nothing else.
    if (state_ == KeyVerificationState::showQRSuccess) {
      co_await sendIn(kVerificationDone, nlohmann::json::object());
      setState(KeyVerificationState::done);
    }
    co_return true;
  }

  // Takes over the code and reason of the other side and sends no cancel in return.
  if (type == kVerificationCancel) {
    canceled_ = true;
    cancelCode_ = tryGet<std::string>(content, "code", TryGet::silent);
    cancelReason_ = tryGet<std::string>(content, "reason", TryGet::silent);
    setState(KeyVerificationState::error);
    co_return true;
  }

  // The remaining types belong to a method, so they are unexpected before a start has chosen one.
  if (!method_) {
    co_await cancelIn("m.invalid_message", false);
    co_return false;
  }
  co_await method_->handlePayload(type, content);
  co_return true;
}

// --- The user's answers ---

Future<void> KeyVerification::acceptVerification() {
  return inScope([this] { return acceptVerificationIn(); });
}

Future<void> KeyVerification::acceptVerificationIn() {
  if (!co_await verifyLastStep({kVerificationRequest, kVerificationStart})) co_return;
  setState(KeyVerificationState::waitingAccept);
  if (lastStepType_ == kVerificationRequest) {
    auto ours = knownVerificationMethods();
    if (userId_ == ownUserId() && !ownDeviceSignedByMaster(deviceId_.value_or("")) &&
        !ownMasterKeyVerified()) {
      // A QR code could not show a key this side trusts.
      ours.erase(std::remove_if(ours.begin(), ours.end(),
                                [](const std::string& method) {
                                  return method.rfind(kQrCodePrefix, 0) == 0 ||
                                         method == KeyVerificationQrReciprocate::kType;
                                }),
                 ours.end());
      // No QR method is left in our list, so this narrows the negotiated methods to those that
      // work without one.
      commonMethods_ = calculatePossibleMethods(ours, commonMethods_);
    }
    co_await sendIn(kVerificationReady, {{"methods", ours}});
    generateQrCode();
    setState(KeyVerificationState::askChoice);
  } else if (lastStepType_ == kVerificationStart && method_ && pendingStartContent_) {
    // The start held back for the user's consent is replayed straight to the method, past the
    // check for repeated steps in handlePayload.
    co_await method_->handlePayload(kVerificationStart, *pendingStartContent_);
  }
}

Future<void> KeyVerification::rejectVerification() {
  return inScope([this]() -> Future<void> {
    // Without this test, rejecting a verification that is already over could send another cancel
    // through verifyLastStep.
    if (isDone()) co_return;
    if (!co_await verifyLastStep({kVerificationRequest, kVerificationStart})) co_return;
    co_await cancelIn("m.user", false);
  });
}

// --- Short authentication strings ---

std::vector<std::string> KeyVerification::sasTypes() const {
  // The cast gives null for a QR method as well as for no method at all, so the three getters
  // return empty lists outside SAS.
  const auto* sas = dynamic_cast<const KeyVerificationSas*>(method_.get());
  return sas ? sas->shortAuthenticationString() : std::vector<std::string>{};
}

std::vector<int> KeyVerification::sasNumbers() const {
  const auto* sas = dynamic_cast<const KeyVerificationSas*>(method_.get());
  return sas ? sas->numbers() : std::vector<int>{};
}

std::vector<KeyVerificationEmoji> KeyVerification::sasEmojis() const {
  const auto* sas = dynamic_cast<const KeyVerificationSas*>(method_.get());
  return sas ? sas->emojis() : std::vector<KeyVerificationEmoji>{};
}

Future<void> KeyVerification::acceptSas() {
  return inScope([this]() -> Future<void> {
    // A cancelled verification sends nothing more.
    if (isDone()) co_return;
    if (auto* sas = dynamic_cast<KeyVerificationSas*>(method_.get())) co_await sas->acceptSas();
  });
}

Future<void> KeyVerification::rejectSas() {
  return inScope([this]() -> Future<void> {
    if (!isDone() && dynamic_cast<KeyVerificationSas*>(method_.get())) co_await cancelIn("m.mismatched_sas", false);
  });
}

// --- Cross-signing and secret storage ---

bool KeyVerification::ownMasterKeyVerified() const {
  const auto& lists = encryption().deviceKeys().userDeviceKeys();
  const auto own = lists.find(ownUserId());
  if (own == lists.end()) return false;
  const auto* master = own->second.masterKey();
  return master && master->verified();
}

// An unknown device id, including the empty one passed for a missing device, counts as not signed.
bool KeyVerification::ownDeviceSignedByMaster(const std::string& deviceId) const {
  const auto& lists = encryption().deviceKeys().userDeviceKeys();
  const auto own = lists.find(ownUserId());
  if (own == lists.end()) return false;
  const auto device = own->second.deviceKeys.find(deviceId);
  return device != own->second.deviceKeys.end() && device->second.hasValidSignatureChain(true, nullptr, true);
}

bool KeyVerification::isUnknownSession() const {
  // The qualification is needed: inside the class the plain name would find this member and not
  // the free function.
  return encryption::isUnknownSession(encryption().deviceKeys(), ownUserId(), ownDeviceId());
}

bool KeyVerification::crossSigningEnabled() const { return encryption().crossSigning().enabled(); }

Future<bool> KeyVerification::crossSigningCached() const { return encryption().crossSigning().isCached(); }

// Looks the keys up afresh from their ids, since the lists may have changed since they were noted.
// Keys that are gone are skipped, and the pointers do not own what they point to.
std::vector<const SignableKey*> KeyVerification::keysToSignIn() const {
  std::vector<const SignableKey*> keys;
  const auto& lists = encryption().deviceKeys().userDeviceKeys();
  for (const auto& key : keysToSign_) {
    const auto list = lists.find(key.userId);
    if (list == lists.end()) continue;
    if (const auto* found = list->second.getKey(key.keyId)) keys.push_back(found);
  }
  return keys;
}

Future<void> KeyVerification::signKeys() {
  co_await encryption().crossSigning().sign(keysToSignIn());
}

// Asks again after each delay until nothing is missing or the delays run out. With three delays,
// attempts 0 to 2 each plan another and attempt 3 asks one last time, which makes four requests at
// most.
Future<void> KeyVerification::maybeRequestSSSSSecrets(int attempt) {
  auto& encryption = this->encryption();
  auto& crossSigning = encryption.crossSigning();
  auto& keyManager = encryption.keyManager();
  const bool crossSigningMissing = crossSigning.enabled() && !co_await crossSigning.isCached();
  const bool backupMissing = keyManager.enabled() && !co_await keyManager.isCached();
  if (!crossSigningMissing && !backupMissing) co_return;
  std::vector<DeviceKeys> devices;
  for (const auto* key : keysToSignIn()) {
    // Copied, because the spawned request may run after the pointers have gone stale. Keys that
    // are not device keys cannot be asked and are left out.
    if (const auto* device = dynamic_cast<const DeviceKeys*>(key)) devices.push_back(*device);
  }
  encryption.scope().spawn([&ssss = encryption.ssss(), devices = std::move(devices)] {
    return ssss.maybeRequestAll(devices);
  });
  if (attempt >= static_cast<int>(std::size(kSecretsRetryDelays))) co_return;
  encryption.scope().spawn([self = shared_from_this(), attempt]() -> Future<void> {
    co_await tandrel::async::delay(kSecretsRetryDelays[attempt]);
    co_await self->maybeRequestSSSSSecrets(attempt + 1);
  });
}

// Unlocks the secrets, unless skipped, and then resumes whatever was waiting for them. An
// exception while unlocking leaves the waiting step undone, with stepAfterUnlock_ unchanged.
Future<void> KeyVerification::openSSSS(std::optional<std::string> keyOrPassphrase, bool skip) {
  return inScope([this, keyOrPassphrase = std::move(keyOrPassphrase), skip]() -> Future<void> {
    if (!skip) {
      auto handle = encryption().ssss().open(std::string(kUserSigningSecret));
      co_await handle.unlock(OpenSSSS::Unlock{.keyOrPassphrase = keyOrPassphrase});
      co_await handle.maybeCacheAll();
    }
    if (stepAfterUnlock_ == "request") {
      co_await sendRequest();
    } else if (stepAfterUnlock_ == "done") {
      // Signing runs in the background, so the state becomes done without waiting for its result.
      encryption().scope().spawn([self = shared_from_this()] { return self->signKeys(); });
      setState(KeyVerificationState::done);
    } else if (stepAfterUnlock_ == "showQRSuccess") {
      setState(KeyVerificationState::showQRSuccess);
    }
  });
}

}  // namespace matrix::encryption
