#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

class BasicEvent;

// The content of "m.room.encryption".
struct RoomEncryptionContent {
  std::string algorithm;  // "" when not given
  std::optional<std::int64_t> rotationPeriodMs;
  std::optional<std::int64_t> rotationPeriodMsgs;

  static RoomEncryptionContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// Reads the event's content; the event type is not looked at.
RoomEncryptionContent parsedRoomEncryptionContent(const BasicEvent& event);

}  // namespace matrix
