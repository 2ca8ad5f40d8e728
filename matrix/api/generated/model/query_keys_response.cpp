#include "matrix/api/generated/model/query_keys_response.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {
namespace {

namespace reads = record_reads;

std::optional<std::map<std::string, MatrixCrossSigningKey>> crossSigningKeys(
    const nlohmann::json& json, std::string_view key) {
  const nlohmann::json* value = reads::find(json, key);
  if (value == nullptr) return std::nullopt;
  return reads::mapOf(*value, "QueryKeysResponse", key, [&](const nlohmann::json& entry) {
    return MatrixCrossSigningKey(reads::objectValue(entry, "QueryKeysResponse", key));
  });
}

template <typename Map>
nlohmann::ordered_json keysJson(const Map& map) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [name, key] : map) result[name] = key.toJson();
  return result;
}

nlohmann::ordered_json objectsJson(const std::map<std::string, nlohmann::json>& map) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [name, value] : map) result[name] = value;
  return result;
}

}  // namespace

QueryKeysResponse QueryKeysResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "QueryKeysResponse";
  reads::object(json, record);
  QueryKeysResponse result;
  if (const nlohmann::json* all = reads::find(json, "device_keys")) {
    result.deviceKeys = reads::mapOf(*all, record, "device_keys", [&](const nlohmann::json& user) {
      return reads::mapOf(user, record, "device_keys", [&](const nlohmann::json& device) {
        return MatrixDeviceKeys(reads::objectValue(device, record, "device_keys"));
      });
    });
  }
  if (const nlohmann::json* failures = reads::find(json, "failures")) {
    result.failures = reads::objectMap(*failures, record, "failures");
  }
  result.masterKeys = crossSigningKeys(json, "master_keys");
  result.selfSigningKeys = crossSigningKeys(json, "self_signing_keys");
  result.userSigningKeys = crossSigningKeys(json, "user_signing_keys");
  return result;
}

nlohmann::ordered_json QueryKeysResponse::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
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
  reads::object(json, record);
  ClaimKeysResponse result;
  if (const nlohmann::json* failures = reads::find(json, "failures")) {
    result.failures = reads::objectMap(*failures, record, "failures");
  }
  result.oneTimeKeys = reads::mapOf(
      reads::required(json, record, "one_time_keys"), record, "one_time_keys",
      [&](const nlohmann::json& user) { return reads::objectMap(user, record, "one_time_keys"); });
  return result;
}

nlohmann::ordered_json ClaimKeysResponse::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (failures) result["failures"] = objectsJson(*failures);
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [userId, devices] : oneTimeKeys) users[userId] = objectsJson(devices);
  result["one_time_keys"] = std::move(users);
  return result;
}

}  // namespace matrix
