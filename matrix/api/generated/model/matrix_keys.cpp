#include "matrix/api/generated/model/matrix_keys.hpp"

#include <utility>

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix {
namespace {


// Only text signatures under object values count; anything else is skipped
// quietly, and a user left without signatures is left out.
MatrixSignableKey::Signatures readSignatures(const nlohmann::json& json) {
  MatrixSignableKey::Signatures result;
  const nlohmann::json* all = tryGetRef<JsonObject>(json, "signatures", TryGet::optional);
  if (all == nullptr) return result;
  for (const auto& [userId, byKey] : all->items()) {
    if (!byKey.is_object()) continue;
    for (const auto& [keyId, signature] : byKey.items()) {
      if (signature.is_string()) result[userId][keyId] = signature.get<std::string>();
    }
  }
  return result;
}

std::map<std::string, std::string> readKeys(const nlohmann::json& json, std::string_view record) {
  return RecordReader(json, record).requiredMap<std::string>("keys");
}

}  // namespace

// --- MatrixSignableKey ------------------------------------------------------

MatrixSignableKey::MatrixSignableKey(std::string userId, std::map<std::string, std::string> keys,
                                     Signatures signatures,
                                     std::optional<nlohmann::json> unsignedData)
    : userId(std::move(userId)),
      keys(std::move(keys)),
      signatures(std::move(signatures)),
      unsignedData(std::move(unsignedData)) {}

MatrixSignableKey::MatrixSignableKey(const nlohmann::json& json)
    : userId(RecordReader(json, "MatrixSignableKey").required<std::string>("user_id")),
      keys(readKeys(json, "MatrixSignableKey")),
      signatures(readSignatures(json)),
      unsignedData(tryGet<JsonObject>(json, "unsigned", TryGet::optional)),
      json_(json) {}

nlohmann::json MatrixSignableKey::toJson() const {
  nlohmann::json result = json_;
  result["user_id"] = userId;
  result["keys"] = keys;
  result["signatures"] = signatures;
  if (unsignedData) result["unsigned"] = *unsignedData;
  return result;
}

// --- MatrixDeviceKeys -------------------------------------------------------

MatrixDeviceKeys::MatrixDeviceKeys(std::string userId, std::string deviceId,
                                   std::vector<std::string> algorithms,
                                   std::map<std::string, std::string> keys, Signatures signatures,
                                   std::optional<nlohmann::json> unsignedData)
    : MatrixSignableKey(std::move(userId), std::move(keys), std::move(signatures),
                        std::move(unsignedData)),
      deviceId(std::move(deviceId)),
      algorithms(std::move(algorithms)) {}

MatrixDeviceKeys::MatrixDeviceKeys(const nlohmann::json& json)
    : MatrixSignableKey(json),
      deviceId(RecordReader(json, "MatrixDeviceKeys").required<std::string>("device_id")),
      algorithms(tryGetList<std::string>(json, "algorithms").value_or(std::vector<std::string>{})) {
}

nlohmann::json MatrixDeviceKeys::toJson() const {
  nlohmann::json result = MatrixSignableKey::toJson();
  result["device_id"] = deviceId;
  result["algorithms"] = algorithms;
  return result;
}

// --- MatrixCrossSigningKey --------------------------------------------------

MatrixCrossSigningKey::MatrixCrossSigningKey(std::string userId, std::vector<std::string> usage,
                                             std::map<std::string, std::string> keys,
                                             Signatures signatures,
                                             std::optional<nlohmann::json> unsignedData)
    : MatrixSignableKey(std::move(userId), std::move(keys), std::move(signatures),
                        std::move(unsignedData)),
      usage(std::move(usage)) {}

MatrixCrossSigningKey::MatrixCrossSigningKey(const nlohmann::json& json)
    : MatrixSignableKey(json),
      usage(tryGetList<std::string>(json, "usage").value_or(std::vector<std::string>{})) {}

const std::string& MatrixCrossSigningKey::identifier() const {
  if (keys.empty()) throw tandrel::async::StateError("MatrixCrossSigningKey: no keys");
  return keys.begin()->second;
}

nlohmann::json MatrixCrossSigningKey::toJson() const {
  nlohmann::json result = MatrixSignableKey::toJson();
  result["usage"] = usage;
  return result;
}

}  // namespace matrix
