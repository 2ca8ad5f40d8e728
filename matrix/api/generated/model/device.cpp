/*
 * Reads a device entry from JSON and writes it back. Only the id is demanded; the three other keys
 * are carried when present and left out when not.
 */
#include "matrix/api/generated/model/device.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

Device Device::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "Device";
  const RecordReader read(json, record);
  // Filled by position, so this order must match the member declarations. Swapping the two
  // optional strings would still compile and put the IP address in displayName.
  return {read.required<std::string>("device_id"),
          read.optional<std::string>("display_name"),
          read.optional<std::string>("last_seen_ip"),
          read.optional<std::int64_t>("last_seen_ts")};
}

nlohmann::ordered_json Device::toJson() const {
  nlohmann::ordered_json result = {{"device_id", deviceId}};
  if (displayName) result["display_name"] = *displayName;
  if (lastSeenIp) result["last_seen_ip"] = *lastSeenIp;
  if (lastSeenTs) result["last_seen_ts"] = *lastSeenTs;
  return result;
}

}  // namespace matrix
