#include "matrix/api/model/events/room_encryption_content.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

RoomEncryptionContent RoomEncryptionContent::fromJson(const nlohmann::json& json) {
  RoomEncryptionContent content;
  content.algorithm = tryGet<std::string>(json, "algorithm", TryGet::required).value_or("");
  content.rotationPeriodMs = tryGet<std::int64_t>(json, "rotation_period_ms");
  content.rotationPeriodMsgs = tryGet<std::int64_t>(json, "rotation_period_msgs");
  return content;
}

nlohmann::json RoomEncryptionContent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["algorithm"] = algorithm;
  if (rotationPeriodMs) json["rotation_period_ms"] = *rotationPeriodMs;
  if (rotationPeriodMsgs) json["rotation_period_msgs"] = *rotationPeriodMsgs;
  return json;
}

RoomEncryptionContent parsedRoomEncryptionContent(const BasicEvent& event) {
  return RoomEncryptionContent::fromJson(event.content);
}

}  // namespace matrix
