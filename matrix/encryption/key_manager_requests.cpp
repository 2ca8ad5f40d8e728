// KeyManager: room keys that arrive by to-device message, asking other
// devices for a Megolm session this device lacks, and answering their
// requests.

#include <algorithm>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/key_manager.hpp"

namespace matrix {

RoomKeyRequest::RoomKeyRequest(ToDeviceEvent event, std::shared_ptr<KeyManagerKeyShareRequest> request,
                               std::weak_ptr<encryption::KeyManager*> keyManager)
    : ToDeviceEvent(std::move(event)), request_(std::move(request)), keyManager_(std::move(keyManager)) {}

// Called when the client agrees to a request that handleRoomKeyRequest left for it to decide. Once
// the manager's handle has expired, the future is ready at once and nothing is sent. Without an
// index the key goes out from the first index this device knows.
tandrel::async::Future<void> RoomKeyRequest::forwardKey(std::optional<std::uint32_t> index) {
  const auto keyManager = keyManager_.lock();
  if (!keyManager) return tandrel::async::readyFuture();
  return (*keyManager)->forwardKey(request_, index);
}

}  // namespace matrix

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

// Returns a pointer into the object, so it stays good only while that object is neither changed
// nor destroyed. The handlers below can hold such pointers across co_await because their event is
// a by-value parameter and lives in the coroutine frame. A missing key, a value that is no string
// and a parent that is no object give null.
const std::string* textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Reads the key from the encrypted envelope and not from the event's content. An absent envelope
// or sender_key gives an empty string.
std::string senderKeyOf(const ToDeviceEvent& event) {
  const auto* key = event.encryptedContent ? textAt(*event.encryptedContent, "sender_key") : nullptr;
  return key ? *key : "";
}

}  // namespace

// Tries the online backup first and turns to other devices only if restoredFromBackup returns
// false. The request is then broadcast and filed in outgoingRequests_, where
// handleForwardedRoomKey looks up the answers. Failures while asking devices are logged and not
// passed on, cancellation excepted, so a completed future does not mean that a key has arrived.
Future<void> KeyManager::request(std::string roomId, std::string sessionId, std::string senderKey,
                                 bool onlineKeyBackupOnly) {
  Logs::instance().i("[KeyManager] Requesting session key for " + sessionId + " for room " + roomId);
  if (co_await restoredFromBackup(roomId, sessionId)) co_return;
  if (onlineKeyBackupOnly) co_return;
  try {
    auto outgoing = std::make_shared<KeyManagerKeyShareRequest>();
    // These are the devices whose answer handleForwardedRoomKey accepts and which it later tells
    // that the request is settled.
    if (delivery_) outgoing->devices = co_await delivery_->roomDevices(roomId);
    outgoing->requestId = transport_.newTransactionId();
    outgoing->roomId = roomId;
    outgoing->sessionId = sessionId;
    const nlohmann::json content = {{"action", "request"},
                                    {"body",
                                     {{"algorithm", kMegolmAlgorithm},
                                      {"room_id", roomId},
                                      {"session_id", sessionId},
                                      {"sender_key", senderKey}}},
                                    {"request_id", outgoing->requestId},
                                    {"requesting_device_id", transport_.deviceId()}};
    EncryptionTransport::JsonByUserAndDevice messages;
    // Knocking members too: they may have been in the room before.
    for (const auto& userId :
         co_await rooms_.requestMemberIds(roomId, {Membership::join, Membership::invite, Membership::knock})) {
      messages[userId]["*"] = content;
    }
    if (!messages.empty()) {
      co_await transport_.sendToDevice("m.room_key_request", transport_.newTransactionId(), std::move(messages));
    }
    // Filed after sending: a send that throws skips this line and leaves no entry waiting for an
    // answer.
    outgoingRequests_.insert_or_assign(outgoing->requestId, std::move(outgoing));
  } catch (const tandrel::async::CancelledException&) {
    // The handler below would log a cancellation as a failed request and let the coroutine finish
    // normally, so it is passed on first.
    throw;
  } catch (...) {
    Logs::instance().e("[Key Manager] Sending key verification request failed",
                       describeException(std::current_exception()));
  }
}

Future<bool> KeyManager::restoredFromBackup(std::string roomId, std::string sessionId) {
  bool cached = false;
  bool held = false;
  try {
    cached = co_await isCached();
    if (cached) {
      // Noted before loading, since afterwards a session from the backup could not be told from
      // one that was there already.
      held = getInboundGroupSession(roomId, sessionId) != nullptr;
      co_await loadSingleKey(roomId, sessionId);
    }
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (const MatrixException& e) {
    if (e.errcode() == "M_NOT_FOUND") {
      Logs::instance().i("[KeyManager] Key not in online key backup, requesting it from other devices...");
    } else {
      Logs::instance().e("[KeyManager] Failed to access online key backup", describeException(std::current_exception()));
    }
  } catch (...) {
    Logs::instance().e("[KeyManager] Failed to access online key backup", describeException(std::current_exception()));
  }
  // Also reached after a failed load, where a session held from index 0 still gives true. If
  // isCached said no or threw, the answer is false whatever is held.
  if (!cached) co_return false;
  const auto now = getInboundGroupSession(roomId, sessionId);
  // A session that was absent before counts as restored at whatever index it starts. One already
  // held counts only if it now reaches back to index 0: held from 7 and still at 7 after loading
  // gives false, so request goes on to ask devices for the earlier part.
  co_return now && (!held || now->firstKnownIndex() == 0);
}

// The first call for a room and session starts the request and files its shared future in
// autoRequests_. While that entry stands, further calls start nothing: they wait for the same
// result or return at once, depending on awaitRequest.
Future<void> KeyManager::maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey,
                                          bool onlineKeyBackupOnly, bool awaitRequest) {
  // A device the account has not signed asks nobody, not even the backup.
  if (!rooms_.encryptionAlgorithm(roomId) || isUnknownSession(deviceKeys_, transport_.userId(), transport_.deviceId())) {
    co_return;
  }
  const auto key = roomId + "|" + sessionId;
  if (const auto running = autoRequests_.find(key); running != autoRequests_.end()) {
    if (awaitRequest) {
      // A copy of the future, because the map may change during the wait and take the entry behind
      // the iterator with it.
      const auto shared = running->second;
      co_await shared;
    }
    co_return;
  }
  // Sharing lets several callers wait for one result. The arguments are captured by value, as the
  // request may run on after this call has returned.
  auto asked = scope_->run([this, roomId, sessionId, senderKey, onlineKeyBackupOnly] {
                        return request(roomId, sessionId, senderKey, onlineKeyBackupOnly);
                      }).share();
  autoRequests_.emplace(key, asked);
  if (awaitRequest) {
    co_await asked;
  } else {
    asked.ignoreErrors();
  }
}

Future<void> KeyManager::handleToDeviceEvent(ToDeviceEvent event) {
  if (event.type == "m.room_key") return handleRoomKey(std::move(event));
  if (event.type == "m.forwarded_room_key") return handleForwardedRoomKey(std::move(event));
  if (event.type == "m.room_key_request") return handleRoomKeyRequest(std::move(event));
  return tandrel::async::readyFuture();
}

Future<void> KeyManager::handleRoomKey(ToDeviceEvent event) {
  const auto* sessionId = textAt(event.content, "session_id");
  Logs::instance().v("[KeyManager] Received room key with session " + (sessionId ? *sessionId : std::string()));
  if (!event.encryptedContent) {
    Logs::instance().v("[KeyManager] not encrypted, ignoring...");
    co_return;
  }
  const auto* roomId = textAt(event.content, "room_id");
  if (!roomId || !sessionId) {
    Logs::instance().w("Either room_id or session_id are not the expected type or missing");
    co_return;
  }
  const auto senderKey = senderKeyOf(event);
  // The signing key the Olm message was checked against: a device of its
  // sender, never a device of somebody else that shows the same key.
  InboundOptions options;
  if (const auto* device = olm_.senderDevice(event.senderId, senderKey)) {
    // If no device of the sender matches, or it has no such key, the claims stay empty and the
    // session is still stored.
    if (const auto ed25519 = device->ed25519Key()) options.senderClaimedKeys.emplace("ed25519", *ed25519);
  }
  Logs::instance().v("[KeyManager] Keeping room key");
  co_await setInboundGroupSession(*roomId, *sessionId, senderKey, event.content, std::move(options));
}

// Every condition has to hold before anything is stored: the envelope is encrypted, an open
// request of ours names the same room and session, and the answer comes from a device that was
// asked and is believed. After storing, the request is closed and the remaining devices are told
// to stop.
Future<void> KeyManager::handleForwardedRoomKey(ToDeviceEvent event) {
  if (!event.encryptedContent) {
    // Its content is a room key: only who sent it goes to the log.
    Logs::instance().w("Ignoring an unencrypted forwarded key from a to device message", event.senderId);
    co_return;
  }
  const auto* roomId = textAt(event.content, "room_id");
  const auto* sessionId = textAt(event.content, "session_id");
  if (!roomId || !sessionId) co_return;
  const auto asked = std::find_if(outgoingRequests_.begin(), outgoingRequests_.end(), [&](const auto& entry) {
    return entry.second->roomId == *roomId && entry.second->sessionId == *sessionId;
  });
  if (asked == outgoingRequests_.end() || asked->second->canceled) co_return;
  const auto request = asked->second;
  const auto senderKey = senderKeyOf(event);
  const auto answering = std::find_if(request->devices.begin(), request->devices.end(), [&](const DeviceKeys& device) {
    return device.userId == event.senderId && device.curve25519Key() == senderKey;
  });
  if (answering == request->devices.end()) co_return;
  // A forwarder chooses the keys it claims for the session: only a device of
  // our own that we verified is believed.
  if (answering->userId != transport_.userId() || !answering->verified()) {
    Logs::instance().w("[KeyManager] Ignoring a forwarded key from " + answering->userId + ":" +
                       answering->deviceId().value_or("") + ", which is not one of our own verified devices");
    co_return;
  }
  auto content = event.content;
  // A chain that is missing or of another type starts as an empty array, since push_back throws on
  // values such as a string.
  if (!content["forwarding_curve25519_key_chain"].is_array()) {
    content["forwarding_curve25519_key_chain"] = nlohmann::json::array();
  }
  // Each hop adds the device it came from: an empty chain gets one entry, a key forwarded once
  // before gets its second. A non-empty chain thus marks a session that did not come directly.
  content["forwarding_curve25519_key_chain"].push_back(senderKey);
  const auto* claimed = textAt(content, "sender_claimed_ed25519_key");
  if (!claimed) {
    Logs::instance().w("sender_claimed_ed255519_key has wrong type");
    co_return;
  }
  // A copy, because the erase_if below shifts the vector that the iterator points into while its
  // lambda still compares against this device.
  const auto answeringDevice = *answering;
  InboundOptions options;
  options.forwarded = true;
  // The claimed pointer leads into content, so its text has to be copied before content is moved
  // into the call below.
  options.senderClaimedKeys.emplace("ed25519", *claimed);
  co_await setInboundGroupSession(request->roomId, request->sessionId, answeringDevice.curve25519Key().value_or(""),
                                  std::move(content), std::move(options));

  std::erase_if(request->devices, [&](const DeviceKeys& device) {
    return device.userId == answeringDevice.userId && device.deviceId() == answeringDevice.deviceId();
  });
  // With the entry gone, a second answer to this request no longer finds it. The local shared
  // pointer keeps the object alive for the cancellation below.
  outgoingRequests_.erase(request->requestId);
  if (request->devices.empty()) co_return;
  const nlohmann::json cancellation = {{"action", "request_cancellation"},
                                       {"request_id", request->requestId},
                                       {"requesting_device_id", transport_.deviceId()}};
  EncryptionTransport::JsonByUserAndDevice messages;
  for (const auto& device : request->devices) {
    if (device.deviceId()) messages[device.userId][*device.deviceId()] = cancellation;
  }
  co_await transport_.sendToDevice("m.room_key_request", transport_.newTransactionId(), std::move(messages));
}

// Settles a request in one of three ways: our own verified devices get the key at once, devices
// with a recorded index get it from there, and the rest are left to the client. A request whose
// device, room or session is unknown here is dropped before that.
Future<void> KeyManager::handleRoomKeyRequest(ToDeviceEvent event) {
  const auto* requestId = textAt(event.content, "request_id");
  if (!requestId) co_return;
  const auto* action = textAt(event.content, "action");
  if (action && *action == "request_cancellation") {
    if (const auto found = incomingRequests_.find(*requestId); found != incomingRequests_.end()) {
      // Erasing alone would not do: a RoomKeyRequest held by the client points to the same object,
      // and forwardKey reads this flag from it.
      found->second->canceled = true;
      incomingRequests_.erase(found);
    }
    co_return;
  }
  if (!action || *action != "request") co_return;

  const auto* deviceId = textAt(event.content, "requesting_device_id");
  Logs::instance().i("[KeyManager] Received key sharing request from " + event.senderId + ":" +
                     (deviceId ? *deviceId : std::string()) + "...");
  const auto body = event.content.find("body");
  if (body == event.content.end()) {
    Logs::instance().w("[KeyManager] No body, doing nothing");
    co_return;
  }
  if (!body->is_object()) {
    Logs::instance().w("[KeyManager] Wrong type for body, doing nothing");
    co_return;
  }
  const auto* roomId = textAt(*body, "room_id");
  if (!roomId) {
    Logs::instance().w("[KeyManager] Wrong type for room_id or no room_id, doing nothing");
    co_return;
  }
  const DeviceKeys* device = nullptr;
  const auto& lists = deviceKeys_.userDeviceKeys();
  // Only the sender's own device list is searched, so a device id that belongs to another user
  // finds nothing.
  if (const auto list = lists.find(event.senderId); deviceId && list != lists.end()) {
    if (const auto found = list->second.deviceKeys.find(*deviceId); found != list->second.deviceKeys.end()) {
      device = &found->second;
    }
  }
  if (!device) {
    Logs::instance().w("[KeyManager] Device not found, doing nothing");
    co_return;
  }
  if (device->userId == transport_.userId() && device->deviceId() == transport_.deviceId()) {
    Logs::instance().i("[KeyManager] Request is by ourself, ignoring");
    co_return;
  }
  if (!rooms_.encryptionAlgorithm(*roomId)) {
    Logs::instance().i("[KeyManager] Unknown room, ignoring");
    co_return;
  }
  const auto* sessionId = textAt(*body, "session_id");
  if (!sessionId) {
    Logs::instance().w("[KeyManager] Wrong type for session_id or no session_id, doing nothing");
    co_return;
  }
  // A copy: the lists may change while the session loads.
  const DeviceKeys requesting = *device;
  const auto session = co_await loadInboundGroupSession(*roomId, *sessionId);
  if (!session) {
    Logs::instance().i("[KeyManager] Unknown session, ignoring");
    co_return;
  }
  // Checked after the load, with no co_await between here and the emplace, so two copies of one
  // request loading at the same time do not both pass.
  if (incomingRequests_.contains(*requestId)) {
    Logs::instance().i("[KeyManager] Already processed this request, ignoring");
    co_return;
  }
  auto request = std::make_shared<KeyManagerKeyShareRequest>(
      KeyManagerKeyShareRequest{*requestId, {requesting}, *roomId, *sessionId, false});
  incomingRequests_.emplace(request->requestId, request);
  auto roomKeyRequest = std::make_shared<RoomKeyRequest>(event, request, handle_);

  if (requesting.userId == transport_.userId() && requesting.verified() && !requesting.blocked() &&
      requesting.selfSigned()) {
    Logs::instance().i("[KeyManager] All checks out, forwarding key...");
    co_await forwardKey(request, std::nullopt);
    co_return;
  }
  if (requesting.encryptToDevice()) {
    // The recorded index limits what is shared: a device entered with 20 gets an export that
    // starts no earlier than 20, and a Megolm session cannot be wound back to earlier messages.
    const auto user = session->allowedAtIndex.find(requesting.userId);
    const auto curve = requesting.curve25519Key();
    if (user != session->allowedAtIndex.end() && curve) {
      if (const auto index = user->second.find(*curve); index != user->second.end()) {
        Logs::instance().i("[KeyManager] Valid foreign request, forwarding key at index " +
                           std::to_string(index->second) + "...");
        co_await forwardKey(request, static_cast<std::uint32_t>(index->second));
        co_return;
      }
    }
  }
  Logs::instance().i("[KeyManager] Asking client, if the key should be forwarded");
  // The client answers through RoomKeyRequest::forwardKey. Until then the request stays in
  // incomingRequests_, where a cancellation can still reach it.
  roomKeyRequests_.add(std::move(roomKeyRequest));
}

// Builds the answer from the stored session content, with the key exported anew at the chosen
// index, sends it encrypted and then drops the request. Throws if delivery_ is unset, though only
// once a valid session has been found.
Future<void> KeyManager::forwardKey(std::shared_ptr<KeyManagerKeyShareRequest> request,
                                    std::optional<std::uint32_t> index) {
  // Compares the pointer as well as the id, so that another request filed under the same id is
  // left in place.
  const auto forget = [this, request] {
    const auto found = incomingRequests_.find(request->requestId);
    if (found != incomingRequests_.end() && found->second == request) incomingRequests_.erase(found);
  };
  if (request->canceled) {
    forget();
    co_return;
  }
  const auto session = co_await loadInboundGroupSession(request->roomId, request->sessionId);
  if (!session || !session->isValid()) {
    Logs::instance().v("[KeyManager] Not forwarding key we don't have");
    co_return;
  }
  if (!delivery_) throw std::runtime_error("Room keys can not be shared from this device yet");
  const auto chain = session->forwardingCurve25519KeyChain();
  auto content = session->content;
  content["forwarding_curve25519_key_chain"] = chain;
  if (!session->senderKey.empty()) content["sender_key"] = session->senderKey;
  if (const auto claimed = session->senderClaimedKeys.find("ed25519"); claimed != session->senderClaimedKeys.end()) {
    content["sender_claimed_ed25519_key"] = claimed->second;
  } else if (chain.empty() && olm_.fingerprintKey()) {
    content["sender_claimed_ed25519_key"] = *olm_.fingerprintKey();
  } else {
    content["sender_claimed_ed25519_key"] = nullptr;
  }
  // Never from before what this device holds itself.
  const auto first = session->firstKnownIndex();
  // With a first known index of 12, a permitted index of 5 exports at 12, 20 exports at 20, and no
  // index at all gives 12.
  content["session_key"] = session->inboundGroupSession->exportAt(std::max(index.value_or(first), first));
  co_await delivery_->sendToDevicesEncrypted(request->devices, "m.forwarded_room_key", std::move(content));
  forget();
}

}  // namespace matrix::encryption
