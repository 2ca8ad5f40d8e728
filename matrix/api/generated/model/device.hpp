#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// One entry of the account's device list.
struct Device {
  std::string deviceId;
  std::optional<std::string> displayName;
  std::optional<std::string> lastSeenIp;
  std::optional<std::int64_t> lastSeenTs;  // milliseconds since the epoch

  // TypeError without a text "device_id" or on a mistyped optional key.
  static Device fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const Device&) const = default;
};

}  // namespace matrix
