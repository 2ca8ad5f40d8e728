#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event_with_sender.hpp"

namespace matrix {

// A to-device message. encryptedContent is set only on a message that Olm
// decryption produced: the "m.room.encrypted" envelope's content it came in
// ("algorithm", "sender_key", "ciphertext"). Without it the message arrived
// in the clear. It is never read from or written to JSON: the table is
// BasicEventWithSender's.
class ToDeviceEvent : public BasicEventWithSender {
 public:
  ToDeviceEvent(std::string type, nlohmann::json content, std::string senderId,
                std::optional<nlohmann::json> encryptedContent = std::nullopt);

  std::optional<nlohmann::json> encryptedContent;

  bool operator==(const ToDeviceEvent&) const = default;

 protected:
  ToDeviceEvent() = default;
  friend struct record::Access;
};

}  // namespace matrix
