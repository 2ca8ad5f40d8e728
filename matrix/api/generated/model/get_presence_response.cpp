/*
 * Converts a presence answer between JSON and the typed struct. The presence string must map to a
 * known PresenceType, while the other three keys may be missing.
 */
#include "matrix/api/generated/model/get_presence_response.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

GetPresenceResponse GetPresenceResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "GetPresenceResponse";
  const RecordReader read(json, record);
  GetPresenceResponse response;
  response.currentlyActive = read.optional<bool>("currently_active");
  response.lastActiveAgo = read.optional<std::int64_t>("last_active_ago");
  const auto presence = read.required<std::string>("presence");
  // fromWire gives nothing for an unknown string. Throwing here keeps such an answer from passing
  // as offline, the member's default.
  const auto type = fromWire<PresenceType>(presence);
  if (!type) throw TypeError("GetPresenceResponse: \"presence\" is no presence type");
  response.presence = *type;
  response.statusMsg = read.optional<std::string>("status_msg");
  return response;
}

nlohmann::ordered_json GetPresenceResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Checks that the optional is set, so a false currently_active is written too and stays distinct
  // from an unknown one.
  if (currentlyActive) json["currently_active"] = *currentlyActive;
  if (lastActiveAgo) json["last_active_ago"] = *lastActiveAgo;
  json["presence"] = wire(presence);
  if (statusMsg) json["status_msg"] = *statusMsg;
  return json;
}

}  // namespace matrix
