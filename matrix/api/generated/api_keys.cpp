// Key, device and key-backup endpoints.

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {


const std::string kClient = "_matrix/client/v3/";

EndpointRequest endpoint(std::string method, std::string path) {
  EndpointRequest request;
  request.method = std::move(method);
  request.path = kClient + path;
  return request;
}

nlohmann::ordered_json optionalJson(const std::optional<nlohmann::json>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json jsonByUserAndDevice(const Api::JsonByUserAndDevice& map) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const auto& [userId, byDevice] : map) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    for (const auto& [deviceId, value] : byDevice) inner[deviceId] = value;
    result[userId] = std::move(inner);
  }
  return result;
}

}  // namespace

async::Future<std::map<std::string, std::int64_t>> Api::uploadKeys(
    std::optional<MatrixDeviceKeys> deviceKeys, std::optional<nlohmann::json> fallbackKeys,
    std::optional<nlohmann::json> oneTimeKeys) const {
  auto request = endpoint("POST", "keys/upload");
  request.body = nlohmann::ordered_json::object();
  if (deviceKeys) (*request.body)["device_keys"] = deviceKeys->toJson();
  (*request.body)["fallback_keys"] = optionalJson(fallbackKeys);
  (*request.body)["one_time_keys"] = optionalJson(oneTimeKeys);
  const nlohmann::json answer = co_await callEndpoint(std::move(request));
  co_return RecordReader(answer, "uploadKeys").requiredMap<std::int64_t>("one_time_key_counts");
}

async::Future<QueryKeysResponse> Api::queryKeys(
    std::map<std::string, std::vector<std::string>> deviceKeys,
    std::optional<std::int64_t> timeout) const {
  auto request = endpoint("POST", "keys/query");
  request.body = nlohmann::ordered_json{{"device_keys", deviceKeys}};
  if (timeout) (*request.body)["timeout"] = *timeout;
  co_return QueryKeysResponse::fromJson(co_await callEndpoint(std::move(request)));
}

async::Future<ClaimKeysResponse> Api::claimKeys(
    std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) const {
  auto request = endpoint("POST", "keys/claim");
  request.body = nlohmann::ordered_json{{"one_time_keys", oneTimeKeys}, {"timeout", 10000}};
  co_return ClaimKeysResponse::fromJson(co_await callEndpoint(std::move(request)));
}

async::Future<void> Api::sendToDevice(std::string eventType, std::string txnId,
                                      JsonByUserAndDevice messages) const {
  auto request = endpoint(
      "PUT", "sendToDevice/" + Uri::encodeComponent(eventType) + "/" + Uri::encodeComponent(txnId));
  request.body = nlohmann::ordered_json{{"messages", jsonByUserAndDevice(messages)}};
  co_await callEndpoint(std::move(request));
}

async::Future<std::optional<Api::JsonByUserAndDevice>> Api::uploadCrossSigningSignatures(
    JsonByUserAndDevice signatures) const {
  auto request = endpoint("POST", "keys/signatures/upload");
  request.body = jsonByUserAndDevice(signatures);
  const nlohmann::json answer = co_await callEndpoint(std::move(request));
  const RecordReader read(answer, "uploadCrossSigningSignatures");
  co_return read.optionalMapOf("failures", [&](const nlohmann::json& byKey) {
    return read.mapOf("failures", byKey, [&](const nlohmann::json& failure) {
      return read.as<JsonObject>("failures", failure);
    });
  });
}

async::Future<GetRoomKeysVersionCurrentResponse> Api::getRoomKeysVersionCurrent() const {
  co_return GetRoomKeysVersionCurrentResponse::fromJson(
      co_await callEndpoint(endpoint("GET", "room_keys/version")));
}

async::Future<std::string> Api::postRoomKeysVersion(nlohmann::json authData) const {
  auto request = endpoint("POST", "room_keys/version");
  request.body = nlohmann::ordered_json{
      {"algorithm", wire(BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2)},
      {"auth_data", authData}};
  const nlohmann::json answer = co_await callEndpoint(std::move(request));
  co_return RecordReader(answer, "postRoomKeysVersion").required<std::string>("version");
}

async::Future<RoomKeys> Api::getRoomKeys(std::string version) const {
  auto request = endpoint("GET", "room_keys/keys");
  request.query = EndpointQuery().text("version", std::move(version));
  co_return RoomKeys::fromJson(co_await callEndpoint(std::move(request)));
}

async::Future<KeyBackupData> Api::getRoomKeyBySessionId(std::string roomId, std::string sessionId,
                                                        std::string version) const {
  auto request = endpoint("GET", "room_keys/keys/" + Uri::encodeComponent(roomId) + "/" +
                                     Uri::encodeComponent(sessionId));
  request.query = EndpointQuery().text("version", std::move(version));
  co_return KeyBackupData::fromJson(co_await callEndpoint(std::move(request)));
}

async::Future<RoomKeysUpdateResponse> Api::putRoomKeys(std::string version,
                                                       RoomKeys roomKeys) const {
  auto request = endpoint("PUT", "room_keys/keys");
  request.query = EndpointQuery().text("version", std::move(version));
  request.body = roomKeys.toJson();
  co_return RoomKeysUpdateResponse::fromJson(co_await callEndpoint(std::move(request)));
}

async::Future<std::optional<std::vector<Device>>> Api::getDevices() const {
  const nlohmann::json answer = co_await callEndpoint(endpoint("GET", "devices"));
  co_return RecordReader(answer, "getDevices").optionalListOf(
      "devices", [](const nlohmann::json& device) { return Device::fromJson(device); });
}

async::Future<void> Api::updateDevice(std::string deviceId,
                                      std::optional<std::string> displayName) const {
  auto request = endpoint("PUT", "devices/" + Uri::encodeComponent(deviceId));
  request.body =
      nlohmann::ordered_json{{"display_name", displayName ? nlohmann::ordered_json(*displayName)
                                                          : nlohmann::ordered_json()}};
  co_await callEndpoint(std::move(request));
}

async::Future<void> Api::uploadCrossSigningKeys(
    std::shared_ptr<const AuthenticationData> auth, std::optional<MatrixCrossSigningKey> masterKey,
    std::optional<MatrixCrossSigningKey> selfSigningKey,
    std::optional<MatrixCrossSigningKey> userSigningKey) const {
  auto request = endpoint("POST", "keys/device_signing/upload");
  request.body = nlohmann::ordered_json::object();
  if (auth) (*request.body)["auth"] = auth->toJson();
  if (masterKey) (*request.body)["master_key"] = masterKey->toJson();
  if (selfSigningKey) (*request.body)["self_signing_key"] = selfSigningKey->toJson();
  if (userSigningKey) (*request.body)["user_signing_key"] = userSigningKey->toJson();
  co_await callEndpoint(std::move(request));
}

async::Future<void> Api::deleteDevices(std::vector<std::string> deviceIds,
                                       std::shared_ptr<const AuthenticationData> auth) const {
  auto request = endpoint("POST", "delete_devices");
  request.body = nlohmann::ordered_json::object();
  if (auth) (*request.body)["auth"] = auth->toJson();
  (*request.body)["devices"] = std::move(deviceIds);
  co_await callEndpoint(std::move(request));
}

}  // namespace matrix
