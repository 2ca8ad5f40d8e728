// Secrets shared between the account's own verified devices: requests for
// what is stored but not cached here, and the answers to them, always
// Olm-encrypted.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/ssss.hpp"

namespace matrix::encryption {

using nlohmann::json;
using tandrel::async::Future;

namespace {

// Yields nothing when the value is no object, the key is missing or its value is no string, so
// event content of the wrong shape ends in a plain refusal instead of a json exception.
std::optional<std::string> textAt(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Null both when no source of device keys is set and when that source has no entry for the own
// user, so callers need only one test.
const DeviceKeysList* SSSS::ownDeviceKeys() const {
  if (!sharing_.deviceKeys) return nullptr;
  const auto& lists = sharing_.deviceKeys->userDeviceKeys();
  const auto own = lists.find(transport_.userId());
  return own == lists.end() ? nullptr : &own->second;
}

// An empty list stands for all of the account's own devices. The id recorded here is what
// receiveSecret later uses to match a reply to its request.
Future<void> SSSS::request(std::string type, std::vector<DeviceKeys> devices) {
  Logs::instance().i("[SSSS] Requesting type " + type + "...");
  if (devices.empty()) {
    const auto* own = ownDeviceKeys();
    if (!own) {
      Logs::instance().w("[SSSS] User does not have any devices");
      co_return;
    }
    for (const auto& [deviceId, device] : own->deviceKeys) devices.push_back(device);
  }
  // The filter also runs over a list given by the caller. From this device, a verified phone and
  // an unverified laptop, only the phone remains.
  std::erase_if(devices, [this](const DeviceKeys& device) {
    return device.userId != transport_.userId() || !device.verified() || device.blocked() ||
           device.deviceId() == transport_.deviceId();
  });
  if (devices.empty()) {
    Logs::instance().w("[SSSS] No devices");
    co_return;
  }
  const auto requestId = transport_.newTransactionId();
  // Recorded before the send is awaited, so a reply that arrives meanwhile already finds its
  // request. The stored devices are the filtered ones, and receiveSecret accepts an answer from
  // those alone; they are copied here because the list is moved into the send below.
  shareRequests_.insert_or_assign(requestId, ShareRequest{requestId, type, devices,
                                                          tandrel::async::Clock::current()->now()});
  if (!sharing_.sendEncrypted) co_return;
  co_await sharing_.sendEncrypted(std::move(devices), "m.secret.request",
                                  {{"action", "request"},
                                   {"requesting_device_id", transport_.deviceId()},
                                   {"request_id", requestId},
                                   {"name", type}});
}

// Each missing type gets its own request and id. An empty list is passed on as it is, which makes
// request() choose the own devices.
Future<void> SSSS::maybeRequestAll(std::vector<DeviceKeys> devices) {
  for (const auto& type : cachedSecretTypes()) {
    if (!isSecret(type) || co_await getCached(type)) continue;
    co_await request(type, devices);
  }
}

Future<void> SSSS::periodicallyRequestMissingCache() {
  const auto now = tandrel::async::Clock::current()->now();
  // Skips the run while an earlier one is still suspended, before the interval has passed, or when
  // the session is reported as unknown. None of these updates the stored time.
  if (isRequestingMissingCache_ ||
      (lastMissingCacheRequest_ && now - *lastMissingCacheRequest_ < kMissingCacheRequestInterval) ||
      (sharing_.isUnknownSession && sharing_.isUnknownSession())) {
    co_return;
  }
  // Set before the work starts, so a run that fails also counts towards the interval and is not
  // repeated at once.
  lastMissingCacheRequest_ = now;
  isRequestingMissingCache_ = true;
  // Holds the exception until the flag is cleared. If it escaped directly, the flag would stay set
  // and every later call would return early.
  std::exception_ptr failure;
  try {
    co_await maybeRequestAll();
  } catch (...) {
    failure = std::current_exception();
  }
  isRequestingMissingCache_ = false;
  if (failure) std::rethrow_exception(failure);
}

Future<void> SSSS::handleToDeviceEvent(ToDeviceEvent event) {
  if (event.type == "m.secret.request") {
    co_await answerRequest(std::move(event));
  } else if (event.type == "m.secret.send") {
    co_await receiveSecret(std::move(event));
  }
}

Future<void> SSSS::answerRequest(ToDeviceEvent event) {
  auto& logs = Logs::instance();
  logs.i("[SSSS] Received sharing request...");
  const auto* own = ownDeviceKeys();
  if (event.senderId != transport_.userId() || !own) {
    logs.i("[SSSS] Not sent by us");
    co_return;
  }
  // A missing or non-string action also differs from "request" and stops here.
  if (textAt(event.content, "action") != "request") {
    logs.i("[SSSS] it is actually a cancelation");
    co_return;
  }
  const auto deviceId = textAt(event.content, "requesting_device_id");
  // A missing id and an unknown one both give the end iterator, so the next test covers them
  // together.
  const auto device = deviceId ? own->deviceKeys.find(*deviceId) : own->deviceKeys.end();
  if (device == own->deviceKeys.end() || !device->second.verified() || device->second.blocked()) {
    logs.i("[SSSS] Unknown / unverified devices, ignoring");
    co_return;
  }
  const auto name = textAt(event.content, "name");
  if (!name) {
    logs.i("[SSSS] Wrong data type for type param, ignoring");
    co_return;
  }
  // Only the cached secrets are ever shared: never the master key.
  const auto recipient = device->second;
  // The recipient was copied above because the device map may change while this is suspended,
  // which could leave the iterator dangling.
  const auto secret = co_await getCached(*name);
  if (!secret) {
    logs.i("[SSSS] We don't have the secret for " + *name + " ourself, ignoring");
    co_return;
  }
  logs.i("[SSSS] Replying with secret for " + *name);
  if (!sharing_.sendEncrypted) co_return;
  // The id is echoed for the requester to match. The content is known to be an object here, since
  // textAt found an action in it; value() would throw on anything else.
  co_await sharing_.sendEncrypted({recipient}, "m.secret.send",
                                  {{"request_id", event.content.value("request_id", json())}, {"secret", *secret}});
}

Future<void> SSSS::receiveSecret(ToDeviceEvent event) {
  auto& logs = Logs::instance();
  logs.i("[SSSS] Received shared secret...");
  const auto requestId = textAt(event.content, "request_id");
  const auto found = requestId ? shareRequests_.find(*requestId) : shareRequests_.end();
  // The reply must come from the own user, name an open request and have arrived encrypted, as the
  // sender key is read from the encrypted content.
  if (event.senderId != transport_.userId() || found == shareRequests_.end() || !event.encryptedContent) {
    logs.i("[SSSS] Not by us or unknown request");
    co_return;
  }
  const auto senderKey = textAt(*event.encryptedContent, "sender_key");
  const auto& devices = found->second.devices;
  // Being one of the account's devices is not enough: the sender key must belong to a device this
  // very request was sent to.
  const bool asked = senderKey && std::any_of(devices.begin(), devices.end(), [&](const DeviceKeys& device) {
                       return device.userId == event.senderId && device.curve25519Key() == senderKey;
                     });
  if (!asked) {
    logs.i("[SSSS] Someone else replied?");
    co_return;
  }
  const auto secret = textAt(event.content, "secret");
  if (!secret) {
    logs.i("[SSSS] Secret wasn't a string");
    co_return;
  }
  // The type, the start time and the validator are copied because shareRequests_ and validators_
  // may change during the await below. For the same reason the entry is later erased by id, not
  // through the iterator.
  const auto type = found->second.type;
  const auto start = found->second.start;
  if (const auto validator = validators_.find(type); validator != validators_.end()) {
    const auto check = validator->second;
    // A rejected secret leaves the request open, so another device that was asked can still answer
    // it.
    if (!co_await check(*secret)) {
      logs.i("[SSSS] The received secret was invalid");
      co_return;
    }
  }
  // Erased before the age check, so a reply that is too late also closes the request.
  shareRequests_.erase(*requestId);
  if (tandrel::async::Clock::current()->now() - start > kShareRequestLifetime) {
    logs.i("[SSSS] Request is too far in the past");
    co_return;
  }
  logs.i("[SSSS] Secret for type " + type + " is ok, storing it");
  const auto keyId = keyIdFromType(type);
  if (!keyId) co_return;
  const auto content = rooms_.accountData(type);
  const auto encrypted = content && content->is_object() ? content->value("encrypted", json()) : json();
  // The secret is cached together with its key id and the ciphertext now in the account data. A
  // gap at any level ends as no ciphertext, and then nothing is cached and no callback runs.
  const auto ciphertext = encrypted.is_object() ? textAt(encrypted.value(*keyId, json()), "ciphertext") : std::nullopt;
  if (!ciphertext) {
    logs.i("[SSSS] Ciphertext is empty or not a String");
    co_return;
  }
  co_await cacheSecret(type, *keyId, *ciphertext, *secret);
  if (const auto callback = cacheCallbacks_.find(type); callback != cacheCallbacks_.end()) callback->second(*secret);
}

}  // namespace matrix::encryption
