#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

class BasicEvent;

// The content of "m.room.encryption"; never fails to read.
struct RoomEncryptionContent {
  std::string algorithm;  // "" when not given
  std::optional<std::int64_t> rotationPeriodMs;
  std::optional<std::int64_t> rotationPeriodMsgs;

  static constexpr auto fields = record::fields(
      "RoomEncryptionContent", record::expected("algorithm", &RoomEncryptionContent::algorithm),
      record::lenient("rotation_period_ms", &RoomEncryptionContent::rotationPeriodMs),
      record::lenient("rotation_period_msgs", &RoomEncryptionContent::rotationPeriodMsgs));

  bool operator==(const RoomEncryptionContent&) const = default;
};

// Reads the event's content; the event type is not looked at.
RoomEncryptionContent parsedRoomEncryptionContent(const BasicEvent& event);

}  // namespace matrix
