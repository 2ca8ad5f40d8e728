/*
 * Routes incoming key verification steps, sent to the device or in a room, to the verification
 * that shares their transaction id. An unknown id can open a new verification, but only with a
 * request or a start; it enters open_ and reaches onRequest after its first payload has left it in
 * askAccept. open_ owns the running verifications, while made_ watches every one built by make, so
 * that those held elsewhere are detached when the manager goes. The handlers are coroutines, so
 * open_ can change at each co_await; they hold their own shared pointer across it.
 */
#include "matrix/encryption/key_verification_manager.hpp"

#include <algorithm>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/encryption/encryption.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

// Searching backwards from position 0 can match only at the start, which makes this a prefix test
// that does not scan the rest of the text.
bool isVerificationType(const std::string& type) { return type.rfind(kVerificationPrefix, 0) == 0; }

}  // namespace

// The app may still hold verifications that carry a reference to the encryption. Walking made_
// rather than open_ also reaches those that were never registered or were already dropped.
KeyVerificationManager::~KeyVerificationManager() {
  for (const auto& made : made_) {
    if (const auto verification = made.lock()) verification->detach();
  }
}

// The result is held only weakly here: the caller has to keep the pointer or pass it to
// addRequest, or the verification ends with the last pointer to it.
std::shared_ptr<KeyVerification> KeyVerificationManager::make(std::string userId, std::optional<std::string> deviceId,
                                                              std::optional<std::string> roomId) {
  // Forgets the verifications that no longer exist, so the list does not grow with each one ever
  // made.
  made_.erase(std::remove_if(made_.begin(), made_.end(), [](const auto& made) { return made.expired(); }),
              made_.end());
  auto verification =
      std::make_shared<KeyVerification>(encryption_, std::move(userId), std::move(deviceId), std::move(roomId));
  made_.push_back(verification);
  return verification;
}

void KeyVerificationManager::addRequest(const std::shared_ptr<KeyVerification>& verification) {
  if (const auto& id = verification->transactionId()) open_[*id] = verification;
}

void KeyVerificationManager::offer(const std::shared_ptr<KeyVerification>& verification) {
  // An empty std::function throws when called, so a request without a listener just stays in
  // open_.
  if (onRequest) onRequest(verification);
}

Future<void> KeyVerificationManager::handleToDeviceEvent(ToDeviceEvent event) {
  if (methods_.empty() || !isVerificationType(event.type)) co_return;
  const auto transactionId = KeyVerification::getTransactionId(event.content);
  if (!transactionId) co_return;
  // The device an Olm-encrypted step came from.
  const auto senderKey = event.encryptedContent ? tryGet<std::string>(*event.encryptedContent, "sender_key", TryGet::silent) : std::nullopt;
  if (const auto open = open_.find(*transactionId); open != open_.end()) {
    // A copy, not a reference into the map: the entry may be erased while the step below is
    // awaited.
    const auto verification = open->second;
    // A repeated request for an id already open is dropped, so it cannot restart the exchange.
    if (event.type == kVerificationRequest) co_return;
    if (!verification->acceptsStepFrom(event.senderId, event.content, senderKey)) {
      Logs::instance().w("[Key Verification] Ignoring a " + event.type + " of " + *transactionId + " from " +
                         event.senderId + ", who is not the other side");
      co_return;
    }
    co_await verification->handlePayload(event.type, event.content);
    co_return;
  }
  // Later steps such as a key or a MAC make no sense without an open verification, so with an
  // unknown id they are dropped.
  if (event.type != kVerificationRequest && event.type != kVerificationStart) co_return;
  const auto verification = make(event.senderId, std::nullopt);
  co_await verification->handlePayload(event.type, event.content);
  // Encrypted by another device than the one it names: not offered.
  if (verification->state() == KeyVerificationState::askAccept &&
      verification->acceptsStepFrom(event.senderId, event.content, senderKey)) {
    // Registered before the offer, so the app already finds it in verifications() when onRequest
    // runs.
    open_[*transactionId] = verification;
    offer(verification);
  } else {
    verification->dispose();
  }
}

Future<void> KeyVerificationManager::handleEventUpdate(std::string roomId, MatrixEvent event) {
  if (methods_.empty()) co_return;
  auto type = event.type;
  // In a room the request travels as an ordinary message whose msgtype names the step; the later
  // steps use the event type itself.
  if (!isVerificationType(type)) type = tryGet<std::string>(event.content, "msgtype", TryGet::silent).value_or("");
  if (!isVerificationType(type)) co_return;
  // Content that is not an object becomes an empty one, since setting the timestamp by key below
  // would throw on an array or a text.
  auto content = event.content.is_object() ? event.content : nlohmann::json::object();
  const auto ownUserId = encryption_.transport().userId();
  if (type == kVerificationRequest) {
    // A request in a room names whom it is for.
    if (const auto to = tryGet<std::string>(content, "to", TryGet::silent); to && *to != ownUserId && event.senderId != ownUserId) co_return;
    // Overwrites whatever time the sender wrote with the one the server gave the event.
    content["timestamp"] = millisecondsSinceEpoch(event.originServerTs);
  }
  // A room request has no transaction id of its own, so its event id becomes the id that later
  // steps refer to.
  const auto transactionId = KeyVerification::getTransactionId(content).value_or(event.eventId);
  if (const auto open = open_.find(transactionId); open != open_.end()) {
    const auto verification = open->second;
    if (event.senderId == ownUserId) {
      // Another own device answered; our own steps come back as echoes.
      const auto fromDevice = tryGet<std::string>(content, "from_device", TryGet::silent);
      // A step without from_device cannot be told from an echo and is ignored like one.
      if (fromDevice && *fromDevice != encryption_.ourDeviceId()) {
        verification->otherDeviceAccepted();
        verification->dispose();
        open_.erase(transactionId);
      }
      co_return;
    }
    // Room events pass no sender key, unlike the Olm-encrypted steps above.
    if (!verification->acceptsStepFrom(event.senderId, content, std::nullopt)) {
      Logs::instance().w("[Key Verification] Ignoring a " + type + " of " + transactionId + " from " +
                         event.senderId + ", who is not the other side");
      co_return;
    }
    co_await verification->handlePayload(type, content, event.eventId);
    co_return;
  }
  // A request sent by the own user from any device opens nothing here; own devices verify each
  // other through to-device events.
  if (event.senderId == ownUserId || (type != kVerificationRequest && type != kVerificationStart)) co_return;
  const auto verification = make(event.senderId, std::nullopt, roomId);
  co_await verification->handlePayload(type, content, event.eventId);
  if (verification->state() == KeyVerificationState::askAccept) {
    open_[transactionId] = verification;
    offer(verification);
  } else {
    verification->dispose();
  }
}

Future<void> KeyVerificationManager::cleanup() {
  // Iterates over a copy because other handlers may add or erase entries during the co_await,
  // which could invalidate the iterator. The copy also keeps each verification alive until its
  // turn.
  const auto open = open_;
  for (const auto& [id, verification] : open) {
    // Each clean-up counts as activity: only 10 minutes without a sync
    // or a step time a verification out.
    const bool drop = verification->isDone() || !co_await verification->verifyActivity();
    if (!drop) continue;
    verification->dispose();
    // Looks the id up again after the wait and compares the pointer, so a newer verification
    // stored under the same id is not erased in place of this one.
    if (const auto held = open_.find(id); held != open_.end() && held->second == verification) open_.erase(held);
  }
}

void KeyVerificationManager::dispose() {
  for (const auto& [id, verification] : open_) verification->dispose();
}

}  // namespace matrix::encryption
