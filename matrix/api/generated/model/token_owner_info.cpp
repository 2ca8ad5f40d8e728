/*
 * Reads the token owner from JSON and writes it back, leaving unset optionals out.
 */
#include "matrix/api/generated/model/token_owner_info.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

TokenOwnerInfo TokenOwnerInfo::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "TokenOwnerInfo");
  return {
      .deviceId = read.optional<std::string>("device_id"),
      .isGuest = read.optional<bool>("is_guest"),
      .userId = read.required<std::string>("user_id"),
  };
}

nlohmann::ordered_json TokenOwnerInfo::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (deviceId) json["device_id"] = *deviceId;
  // The condition tests presence, not the value: a set false is still written as "is_guest":
  // false.
  if (isGuest) json["is_guest"] = *isGuest;
  json["user_id"] = userId;
  return json;
}

}  // namespace matrix
