#include "matrix/api/generated/model/device.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {

Device Device::fromJson(const nlohmann::json& json) {
  namespace reads = record_reads;
  constexpr std::string_view record = "Device";
  reads::object(json, record);
  return {reads::requiredString(json, record, "device_id"),
          reads::optionalString(json, record, "display_name"),
          reads::optionalString(json, record, "last_seen_ip"),
          reads::optionalInteger(json, record, "last_seen_ts")};
}

nlohmann::ordered_json Device::toJson() const {
  nlohmann::ordered_json result = {{"device_id", deviceId}};
  if (displayName) result["display_name"] = *displayName;
  if (lastSeenIp) result["last_seen_ip"] = *lastSeenIp;
  if (lastSeenTs) result["last_seen_ts"] = *lastSeenTs;
  return result;
}

}  // namespace matrix
