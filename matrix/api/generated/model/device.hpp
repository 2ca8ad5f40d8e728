/*
 * Declares the typed form of a device entry with a table that ties JSON keys to members.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// One entry of the account's device list.
struct Device {
  std::string deviceId;
  std::optional<std::string> displayName;
  std::optional<std::string> lastSeenIp;
  std::optional<std::int64_t> lastSeenTs;  // milliseconds since the epoch

  // The key strings here must match those used by fromJson and toJson in device.cpp.
  static constexpr auto fields = record::fields(
      "Device", record::required("device_id", &Device::deviceId),
      record::optional("display_name", &Device::displayName),
      record::optional("last_seen_ip", &Device::lastSeenIp),
      record::optional("last_seen_ts", &Device::lastSeenTs));

  // Compares all four members; an absent displayName differs from an empty one.
  bool operator==(const Device&) const = default;
};

}  // namespace matrix
