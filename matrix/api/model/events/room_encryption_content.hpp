#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

// The content of "m.room.encryption".
struct RoomEncryptionContent {
  std::string algorithm;  // "" when not given
  std::optional<std::int64_t> rotationPeriodMs;
  std::optional<std::int64_t> rotationPeriodMsgs;

  static RoomEncryptionContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

}  // namespace matrix
