// To-device messaging: the plain send behind the queue, the queue itself,
// and the encrypted sends the encryption makes for a list of devices.

#include <algorithm>
#include <chrono>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Devices per request in sendToDeviceEncryptedChunked: 45 devices go out as 20, 20 and 5, with
// kChunkPause before each chunk after the first.
constexpr std::size_t kChunk = 20;
constexpr std::chrono::milliseconds kChunkPause{50};
constexpr std::chrono::minutes kPendingDecryptionLifetime{5};

// Whom a send goes to, for the log: never what it carries, which may be a
// key or a secret.
std::string recipients(const nlohmann::json& messages) {
  // A user "@a:hs" with devices D1 and D2 gives "@a:hs:D1, @a:hs:D2"; anything that is not an
  // object adds nothing.
  std::string text;
  if (!messages.is_object()) return text;
  for (const auto& [userId, devices] : messages.items()) {
    if (!devices.is_object()) continue;
    for (const auto& [deviceId, content] : devices.items()) {
      if (!text.empty()) text += ", ";
      text += userId + ":" + deviceId;
    }
  }
  return text;
}

// Both sent and drop end with the stored message deleted; keep ends the pass and leaves it and all
// behind it stored.
enum class QueueOutcome { sent, keep, drop };

bool isRateLimit(const MatrixException& e) {
  return e.statusCode() == 429 || e.errcode() == "M_LIMIT_EXCEEDED";
}

// A server answer that says "not now" keeps the message for later; one that
// refuses it for good drops it.
QueueOutcome outcomeOf(const MatrixException& e) {
  // The rate limit is tested first because 429 lies below 500 and would otherwise be dropped. So
  // 503 keeps and 403 drops; an error without a status counts as 0 and drops unless its code names
  // the limit.
  if (isRateLimit(e) || e.statusCode().value_or(0) >= 500) return QueueOutcome::keep;
  return QueueOutcome::drop;
}

}  // namespace

bool EventPendingDecryption::timedOut() const {
  // Strictly older: an event exactly five minutes old has not timed out yet.
  return added + kPendingDecryptionLifetime < tandrel::async::Clock::current()->now();
}

// Older queued messages go first, so a failure while sending them also puts this message in the
// queue, unsent, instead of letting it overtake them.
Future<void> Client::sendToDevice(std::string eventType, std::string txnId, JsonByUserAndDevice messages) {
  std::exception_ptr failure;
  try {
    co_await processToDeviceQueue();
    co_await MatrixApi::sendToDevice(eventType, txnId, messages);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancelled send is not stored for a retry.
  if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
  Logs::instance().w("[Client] Problem while sending to_device event, retrying later...",
                     describeException(failure));
  noteToDeviceRateLimit(failure);
  toDeviceQueueNeedsProcessing = true;
  // Stored under the same transaction ID, so the server can recognise a retry of a request that
  // had already reached it.
  co_await encryptionStorage_->insertIntoToDeviceQueue(eventType, txnId, nlohmann::json(messages).dump());
  // The caller still sees the failure, although the message is now queued and will be retried
  // without its help.
  std::rethrow_exception(failure);
}

void Client::noteToDeviceRateLimit(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MatrixException& e) {
    if (!isRateLimit(e)) return;
    // Without a wait named by the server the delay is 0, so the next pass may try at once.
    toDeviceQueueRetryAt_ =
        tandrel::async::Clock::current()->now() + std::chrono::milliseconds(e.retryAfterMs().value_or(0));
    toDeviceQueueBlockedBy_ = failure;
  } catch (...) {
  }
}

Future<void> Client::processToDeviceQueue() {
  if (!toDeviceQueueNeedsProcessing) co_return;
  const auto queue = co_await encryptionStorage_->getToDeviceEventQueue();
  if (queue.empty()) {
    // Cleared only when the store is read as empty: a pass that sends everything leaves the flag
    // set, and the next call clears it here.
    toDeviceQueueNeedsProcessing = false;
    co_return;
  }
  if (toDeviceQueueRetryAt_) {
    // What the server rate-limited waits for its time; whatever comes
    // meanwhile queues up behind it.
    if (tandrel::async::Clock::current()->now() < *toDeviceQueueRetryAt_) {
      // Fails with the earlier rate-limit error without asking the server; sendToDevice then
      // stores its new message like after any other failure.
      std::rethrow_exception(toDeviceQueueBlockedBy_);
    }
    toDeviceQueueRetryAt_.reset();
    toDeviceQueueBlockedBy_ = nullptr;
  }
  for (const auto& queued : queue) {
    JsonByUserAndDevice messages;
    for (const auto& [userId, devices] : queued.content.items()) {
      if (!devices.is_object()) continue;
      for (const auto& [deviceId, content] : devices.items()) messages[userId][deviceId] = content;
    }
    std::exception_ptr failure;
    auto outcome = QueueOutcome::sent;
    try {
      co_await MatrixApi::sendToDevice(queued.type, queued.txnId, std::move(messages));
    } catch (const MatrixException& e) {
      failure = std::current_exception();
      outcome = outcomeOf(e);
      noteToDeviceRateLimit(failure);
    } catch (...) {
      failure = std::current_exception();
      // No Matrix error came back, so nothing says the server refused the message: it stays.
      outcome = QueueOutcome::keep;
    }
    // Stops at the first message kept, so that later ones do not overtake it.
    if (outcome == QueueOutcome::keep) std::rethrow_exception(failure);
    if (outcome == QueueOutcome::drop) {
      Logs::instance().w("[To-Device] failed to to_device message from the queue to the server. Ignoring error: " +
                         describeException(failure));
      Logs::instance().w("Payload: " + queued.type + " to " + recipients(queued.content));
    }
    // Deleted only once the outcome is known; if the pass ends before this, the message is sent
    // again under its stored transaction ID.
    co_await encryptionStorage_->deleteFromToDeviceQueue(queued.id);
  }
}

Future<void> Client::sendToDeviceEncrypted(std::vector<DeviceKeys>& devices, std::string eventType,
                                           nlohmann::json payload) {
  // Without working encryption this succeeds without sending anything. The list is passed on by
  // reference, so callers keep it alive until the future completes.
  if (!encryption_ || !encryption_->enabled()) return tandrel::async::readyFuture();
  return encryption_->sendToDeviceEncrypted(devices, std::move(eventType), std::move(payload));
}

Future<void> Client::sendToDeviceEncryptedChunked(std::vector<DeviceKeys> devices, nlohmann::json payload) {
  if (!encryption_ || !encryption_->enabled()) co_return;
  // Both IDs must match to leave out this device: the user's other devices still get the message.
  std::erase_if(devices, [this](const DeviceKeys& device) {
    return device.blocked() || (device.userId == userID && device.deviceId() == deviceID);
  });
  if (devices.empty()) co_return;
  Logs::instance().v("Sending to device chunked... (" + std::to_string(devices.size()) + " devices)");
  // The most recently active devices land in the first chunk, the one the caller waits for; equal
  // ones keep their given order.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DeviceKeys& a, const DeviceKeys& b) { return a.lastActive > b.lastActive; });
  const auto chunk = [devices](std::size_t from) {
    const auto to = std::min(devices.size(), from + kChunk);
    return std::vector<DeviceKeys>(devices.begin() + static_cast<std::ptrdiff_t>(from),
                                   devices.begin() + static_cast<std::ptrdiff_t>(to));
  };
  Logs::instance().v("Sending chunk 0...");
  auto first = chunk(0);
  // A failure here reaches the caller, and the remaining chunks are never started.
  co_await sendToDeviceEncrypted(first, "m.room_key", payload);
  if (devices.size() <= kChunk) co_return;
  // The rest runs under the client's scope after this function has returned, hence the captured
  // copies.
  scope_.spawn([this, devices, chunk, payload]() -> Future<void> {
    for (std::size_t from = kChunk; from < devices.size(); from += kChunk) {
      co_await tandrel::async::delay(kChunkPause);
      Logs::instance().v("Sending chunk " + std::to_string(from) + "...");
      auto next = chunk(from);
      std::exception_ptr failure;
      try {
        co_await sendToDeviceEncrypted(next, "m.room_key", payload);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) continue;
      if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
      Logs::instance().d("Stopped sending a room key in chunks", describeException(failure));
      // One failed chunk ends the sending: later devices are not tried, and the caller, long since
      // resumed, learns nothing of it.
      co_return;
    }
  });
}

Future<void> Client::sendToDevicesOfUserIds(std::set<std::string> userIds, nlohmann::json message) {
  JsonByUserAndDevice messages;
  // In Matrix "*" addresses all devices of the user, so no device list is needed.
  for (const auto& userId : userIds) messages[userId]["*"] = message;
  co_await sendToDevice("m.room_key_request", generateUniqueTransactionId(), std::move(messages));
}

}  // namespace matrix
