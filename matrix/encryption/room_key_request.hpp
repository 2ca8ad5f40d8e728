#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/device_keys_list.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {

namespace encryption {
class KeyManager;
}

// One request for a Megolm session, sent by this device or received from
// another.
struct KeyManagerKeyShareRequest {
  std::string requestId;
  // Sent: the devices asked. Received: the one requesting device.
  std::vector<DeviceKeys> devices;
  std::string roomId;
  std::string sessionId;
  bool canceled = false;
};

// A received request the key manager does not answer by itself: the
// application decides whether the requesting device gets the key.
class RoomKeyRequest : public ToDeviceEvent {
 public:
  RoomKeyRequest(ToDeviceEvent event, std::shared_ptr<KeyManagerKeyShareRequest> request,
                 std::weak_ptr<encryption::KeyManager*> keyManager);

  const KeyManagerKeyShareRequest& request() const { return *request_; }
  const DeviceKeys& requestingDevice() const { return request_->devices.front(); }

  // Sends the session, Olm-encrypted, to the requesting device, exported
  // at `index` (else at its first known index). Sends nothing once the
  // request was cancelled or the key manager has gone.
  tandrel::async::Future<void> forwardKey(std::optional<std::uint32_t> index = std::nullopt);

 private:
  std::shared_ptr<KeyManagerKeyShareRequest> request_;
  std::weak_ptr<encryption::KeyManager*> keyManager_;
};

}  // namespace matrix
