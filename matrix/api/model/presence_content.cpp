/*
 * Reads and writes presence content key by key; optional members that are not set are left out of
 * the JSON instead of being written as null.
 */
#include "matrix/api/model/presence_content.hpp"

#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

PresenceContent PresenceContent::fromJson(const nlohmann::json& json) {
  PresenceContent content;
  if (auto presence = tryGet<std::string>(json, "presence")) {
    // A text that fromWire does not know falls back to offline, which is also the value left by a
    // missing key.
    content.presence = fromWire<PresenceType>(*presence).value_or(PresenceType::offline);
  }
  content.lastActiveAgo = tryGet<std::int64_t>(json, "last_active_ago");
  content.statusMsg = tryGet<std::string>(json, "status_msg");
  content.currentlyActive = tryGet<bool>(json, "currently_active");
  return content;
}

nlohmann::json PresenceContent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["presence"] = wire(presence);
  if (lastActiveAgo) json["last_active_ago"] = *lastActiveAgo;
  if (statusMsg) json["status_msg"] = *statusMsg;
  if (currentlyActive) json["currently_active"] = *currentlyActive;
  return json;
}

}  // namespace matrix
