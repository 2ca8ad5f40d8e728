/*
 * Reads and writes the answers of the key query and the key claim. One RecordReader checks the top
 * object and then walks the nested maps through callbacks, with the top-level key name passed down
 * to the inner reads. Writing rebuilds the same levels from the inside out; the maps are std::map,
 * so user, device and server names come out sorted.
 */
#include "matrix/api/generated/model/query_keys_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

// Shared by the three cross-signing maps, which differ only in their key. An entry must pass
// read.object before the key is built from it.
std::optional<std::map<std::string, MatrixCrossSigningKey>> crossSigningKeys(
    const RecordReader& read, std::string_view key) {
  return read.optionalMapOf(key, [&](const nlohmann::json& entry) {
    return MatrixCrossSigningKey(read.object(key, entry));
  });
}

// A template so that it takes maps of device keys as well as of cross-signing keys; the values
// only need a toJson.
template <typename Map>
nlohmann::ordered_json keysJson(const Map& map) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [name, key] : map) result[name] = key.toJson();
  return result;
}

// For values held as raw JSON, which are copied in without a toJson.
nlohmann::ordered_json objectsJson(const std::map<std::string, nlohmann::json>& map) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [name, value] : map) result[name] = value;
  return result;
}

}  // namespace

QueryKeysResponse QueryKeysResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "QueryKeysResponse";
  const RecordReader read(json, record);
  QueryKeysResponse result;
  // Two levels deep: {"@a:x": {"DEV": {...}}} ends up in deviceKeys["@a:x"]["DEV"].
  result.deviceKeys = read.optionalMapOf("device_keys", [&](const nlohmann::json& user) {
    return read.mapOf("device_keys", user, [&](const nlohmann::json& device) {
      return MatrixDeviceKeys(read.object("device_keys", device));
    });
  });
  result.failures = read.optionalMap<JsonObject>("failures");
  result.masterKeys = crossSigningKeys(read, "master_keys");
  result.selfSigningKeys = crossSigningKeys(read, "self_signing_keys");
  result.userSigningKeys = crossSigningKeys(read, "user_signing_keys");
  return result;
}

nlohmann::ordered_json QueryKeysResponse::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  // An absent map leaves its key out, while an empty one is written as {}.
  if (deviceKeys) {
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    for (const auto& [userId, devices] : *deviceKeys) users[userId] = keysJson(devices);
    result["device_keys"] = std::move(users);
  }
  if (failures) result["failures"] = objectsJson(*failures);
  if (masterKeys) result["master_keys"] = keysJson(*masterKeys);
  if (selfSigningKeys) result["self_signing_keys"] = keysJson(*selfSigningKeys);
  if (userSigningKeys) result["user_signing_keys"] = keysJson(*userSigningKeys);
  return result;
}

ClaimKeysResponse ClaimKeysResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ClaimKeysResponse";
  const RecordReader read(json, record);
  ClaimKeysResponse result;
  result.failures = read.optionalMap<JsonObject>("failures");
  // The innermost objects, key id to key object, are kept as raw JSON, so only their being objects
  // is asked for here.
  result.oneTimeKeys = read.requiredMapOf("one_time_keys", [&](const nlohmann::json& user) {
    return read.mapOf("one_time_keys", user, [&](const nlohmann::json& keys) {
      return read.as<JsonObject>("one_time_keys", keys);
    });
  });
  return result;
}

nlohmann::ordered_json ClaimKeysResponse::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (failures) result["failures"] = objectsJson(*failures);
  // Written even when there are no keys, as {}, because fromJson requires "one_time_keys".
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [userId, devices] : oneTimeKeys) users[userId] = objectsJson(devices);
  result["one_time_keys"] = std::move(users);
  return result;
}

}  // namespace matrix
