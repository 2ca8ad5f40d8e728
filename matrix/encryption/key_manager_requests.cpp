// KeyManager: asking the room's devices for a Megolm session this device
// lacks.

#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/key_manager.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

Future<void> KeyManager::request(std::string roomId, std::string sessionId, std::string senderKey,
                                 bool onlineKeyBackupOnly) {
  Logs::instance().i("[KeyManager] Requesting session key for " + sessionId + " for room " + roomId);
  if (co_await restoredFromBackup(roomId, sessionId)) co_return;
  if (onlineKeyBackupOnly) co_return;
  try {
    const auto requestId = transport_.newTransactionId();
    OutgoingRequest outgoing{requestId, roomId, sessionId, {}, false};
    if (delivery_) {
      for (const auto& device : co_await delivery_->roomDevices(roomId)) {
        if (device.deviceId()) outgoing.devices.emplace_back(device.userId, *device.deviceId());
      }
    }
    const nlohmann::json content = {{"action", "request"},
                                    {"body",
                                     {{"algorithm", kMegolmAlgorithm},
                                      {"room_id", roomId},
                                      {"session_id", sessionId},
                                      {"sender_key", senderKey}}},
                                    {"request_id", requestId},
                                    {"requesting_device_id", transport_.deviceId()}};
    EncryptionTransport::JsonByUserAndDevice messages;
    for (const auto& userId : rooms_.memberIds(roomId, true)) messages[userId]["*"] = content;
    if (!messages.empty()) {
      co_await transport_.sendToDevice("m.room_key_request", transport_.newTransactionId(), std::move(messages));
    }
    outgoingRequests_.insert_or_assign(requestId, std::move(outgoing));
  } catch (const tandrel::async::CancelledException&) {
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
  if (!cached) co_return false;
  const auto now = getInboundGroupSession(roomId, sessionId);
  co_return now && (!held || now->firstKnownIndex() == 0);
}

Future<void> KeyManager::maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey,
                                          bool onlineKeyBackupOnly, bool awaitRequest) {
  if (!rooms_.encryptionAlgorithm(roomId)) co_return;
  const auto key = roomId + "|" + sessionId;
  if (const auto running = autoRequests_.find(key); running != autoRequests_.end()) {
    if (awaitRequest) {
      const auto shared = running->second;
      co_await shared;
    }
    co_return;
  }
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

}  // namespace matrix::encryption
