#include "matrix/api/model/events/room_encrypted_content.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/filter_map_extension.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

RoomEncryptedContent RoomEncryptedContent::fromJson(const nlohmann::json& json) {
  RoomEncryptedContent content;
  content.algorithm = tryGet<std::string>(json, "algorithm", TryGet::required).value_or("");
  content.senderKey = tryGet<std::string>(json, "sender_key", TryGet::required).value_or("");
  content.deviceId = tryGet<std::string>(json, "device_id");
  content.sessionId = tryGet<std::string>(json, "session_id");
  // "ciphertext" is either shape; the one it is not is no error.
  content.ciphertextMegolm = tryGet<std::string>(json, "ciphertext", TryGet::silent);
  if (const auto* olm =
          tryGetMapRef<std::string, nlohmann::json>(json, "ciphertext", TryGet::silent)) {
    content.ciphertextOlm = catchMap<std::map<std::string, CiphertextInfo>>(
        *olm, [](const std::string& key, const nlohmann::json& value) {
          return std::pair{key, CiphertextInfo::fromJson(value)};
        });
  }
  return content;
}

nlohmann::json RoomEncryptedContent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["algorithm"] = algorithm;
  json["sender_key"] = senderKey;
  if (deviceId) json["device_id"] = *deviceId;
  if (sessionId) json["session_id"] = *sessionId;
  if (ciphertextMegolm) json["ciphertext"] = *ciphertextMegolm;
  if (ciphertextOlm) {
    nlohmann::json ciphertexts = nlohmann::json::object();
    for (const auto& [key, info] : *ciphertextOlm) ciphertexts[key] = info.toJson();
    json["ciphertext"] = std::move(ciphertexts);
    if (ciphertextMegolm) {
      Logs::instance().wtf(
          "ciphertextOlm and ciphertextMegolm are both set, which should never happen!");
    }
  }
  return json;
}

RoomEncryptedContent parsedRoomEncryptedContent(const BasicEvent& event) {
  return RoomEncryptedContent::fromJson(event.content);
}

}  // namespace matrix
