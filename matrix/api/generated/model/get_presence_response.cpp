#include "matrix/api/generated/model/get_presence_response.hpp"

#include "matrix/api/generated/model/record_json.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

using namespace record_json;

GetPresenceResponse GetPresenceResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "GetPresenceResponse";
  requireObject(json, record);
  GetPresenceResponse response;
  response.currentlyActive = readOptional<bool>(json, "currently_active");
  response.lastActiveAgo = readOptional<std::int64_t>(json, "last_active_ago");
  const auto presence = readRequired<std::string>(json, "presence");
  const auto type = presenceTypeFromString(presence);
  if (!type) throw TypeError("GetPresenceResponse: \"presence\" is no presence type");
  response.presence = *type;
  response.statusMsg = readOptional<std::string>(json, "status_msg");
  return response;
}

nlohmann::ordered_json GetPresenceResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (currentlyActive) json["currently_active"] = *currentlyActive;
  if (lastActiveAgo) json["last_active_ago"] = *lastActiveAgo;
  json["presence"] = wireString(presence);
  if (statusMsg) json["status_msg"] = *statusMsg;
  return json;
}

}  // namespace matrix
