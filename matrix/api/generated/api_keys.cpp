// Key, device and key-backup endpoints.

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

// An empty optional becomes JSON null rather than a missing key, as a default-constructed JSON
// value is null.
nlohmann::ordered_json optionalJson(const std::optional<nlohmann::json>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// Rebuilds the two-level map as nested objects, so one entry for user "@a:x" and device "D1"
// becomes {"@a:x": {"D1": value}}. Both levels start from object(), which keeps an empty map as {}
// where a default value would give null.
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

// Treats absent input in two ways: device_keys is left out, while fallback_keys and one_time_keys
// stay in the body as null. With no arguments set, the body is {"fallback_keys": null,
// "one_time_keys": null}. The result holds the counts from the server's answer, not the number of
// keys just sent.
async::Future<std::map<std::string, std::int64_t>> Api::uploadKeys(
    std::optional<MatrixDeviceKeys> deviceKeys, std::optional<nlohmann::json> fallbackKeys,
    std::optional<nlohmann::json> oneTimeKeys) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (deviceKeys) body["device_keys"] = record::write<nlohmann::json>(*deviceKeys);
  body["fallback_keys"] = optionalJson(fallbackKeys);
  body["one_time_keys"] = optionalJson(oneTimeKeys);
  const nlohmann::json answer =
      co_await Endpoint::post("_matrix/client/v3/keys/upload").body(std::move(body)).send(*this);
  co_return RecordReader(answer, "uploadKeys").requiredMap<std::int64_t>("one_time_key_counts");
}

// Maps each user to a list of device ids. A user with an empty vector stays in the request with an
// empty array, and an empty map is sent as {}.
async::Future<QueryKeysResponse> Api::queryKeys(
    std::map<std::string, std::vector<std::string>> deviceKeys,
    std::optional<std::int64_t> timeout) const {
  nlohmann::ordered_json body = {{"device_keys", deviceKeys}};
  if (timeout) body["timeout"] = *timeout;
  co_return record::read<QueryKeysResponse>(
      co_await Endpoint::post("_matrix/client/v3/keys/query").body(std::move(body)).send(*this));
}

// The nested map runs from user to device to the key algorithm wanted. The timeout is fixed here,
// unlike in queryKeys, where the caller may set or omit it.
async::Future<ClaimKeysResponse> Api::claimKeys(
    std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) const {
  co_return record::read<ClaimKeysResponse>(
      co_await Endpoint::post("_matrix/client/v3/keys/claim")
          .body({{"one_time_keys", oneTimeKeys}, {"timeout", 10000}})
          .send(*this));
}

// The caller supplies txnId. A retry of the same messages should reuse it, so that the server can
// recognise the repeat, and a new message needs a fresh one.
async::Future<void> Api::sendToDevice(std::string eventType, std::string txnId,
                                      JsonByUserAndDevice messages) const {
  co_await Endpoint::put("_matrix/client/v3/sendToDevice/{}/{}", eventType, txnId)
      .body({{"messages", jsonByUserAndDevice(messages)}})
      .send(*this);
}

// The signature map is itself the body, where sendToDevice wraps the same kind of map under
// "messages". A call that completes may still report rejected signatures, so the caller has to
// look at the returned failures.
async::Future<std::optional<Api::JsonByUserAndDevice>> Api::uploadCrossSigningSignatures(
    JsonByUserAndDevice signatures) const {
  const nlohmann::json answer = co_await Endpoint::post("_matrix/client/v3/keys/signatures/upload")
                                    .body(jsonByUserAndDevice(signatures))
                                    .send(*this);
  const RecordReader read(answer, "uploadCrossSigningSignatures");
  // Reads "failures" level by level: the outer map by user, the inner one by key, and each leaf as
  // a JSON object. The lambdas capture the reader by reference, which holds because they are used
  // within this statement, while `read` is alive.
  co_return read.optionalMapOf("failures", [&](const nlohmann::json& byKey) {
    return read.mapOf("failures", byKey, [&](const nlohmann::json& failure) {
      return read.as<JsonObject>("failures", failure);
    });
  });
}

async::Future<GetRoomKeysVersionCurrentResponse> Api::getRoomKeysVersionCurrent() const {
  co_return record::read<GetRoomKeysVersionCurrentResponse>(
      co_await Endpoint::get("_matrix/client/v3/room_keys/version").send(*this));
}

// Creates a backup version with a fixed algorithm; only the auth data varies. The returned version
// is the text that getRoomKeys, getRoomKeyBySessionId and putRoomKeys take as `version`.
async::Future<std::string> Api::postRoomKeysVersion(nlohmann::json authData) const {
  const nlohmann::json answer =
      co_await Endpoint::post("_matrix/client/v3/room_keys/version")
          .body({{"algorithm", wire(BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2)},
                 {"auth_data", authData}})
          .send(*this);
  co_return RecordReader(answer, "postRoomKeysVersion").required<std::string>("version");
}

async::Future<RoomKeys> Api::getRoomKeys(std::string version) const {
  co_return record::read<RoomKeys>(co_await Endpoint::get("_matrix/client/v3/room_keys/keys")
                                   .query(EndpointQuery().text("version", std::move(version)))
                                   .send(*this));
}

// Narrows getRoomKeys to one session by adding room and session to the path, in that order; the
// backup version stays in the query.
async::Future<KeyBackupData> Api::getRoomKeyBySessionId(std::string roomId, std::string sessionId,
                                                        std::string version) const {
  co_return record::read<KeyBackupData>(
      co_await Endpoint::get("_matrix/client/v3/room_keys/keys/{}/{}", roomId, sessionId)
          .query(EndpointQuery().text("version", std::move(version)))
          .send(*this));
}

// The version travels in the query and not in the body, so the keys are written to the backup the
// caller names, whichever one is current.
async::Future<RoomKeysUpdateResponse> Api::putRoomKeys(std::string version,
                                                       RoomKeys roomKeys) const {
  co_return record::read<RoomKeysUpdateResponse>(
      co_await Endpoint::put("_matrix/client/v3/room_keys/keys")
          .query(EndpointQuery().text("version", std::move(version)))
          .body(record::write(roomKeys))
          .send(*this));
}

// As in getAccount3PIDs, the optional separates an answer without the list from an empty list.
async::Future<std::optional<std::vector<Device>>> Api::getDevices() const {
  const nlohmann::json answer = co_await Endpoint::get("_matrix/client/v3/devices").send(*this);
  co_return RecordReader(answer, "getDevices").optionalListOf(
      "devices", [](const nlohmann::json& device) { return record::read<Device>(device); });
}

// An absent name is sent as {"display_name": null}, not left out, so the request always has the
// key.
async::Future<void> Api::updateDevice(std::string deviceId,
                                      std::optional<std::string> displayName) const {
  co_await Endpoint::put("_matrix/client/v3/devices/{}", deviceId)
      .body({{"display_name", displayName ? nlohmann::ordered_json(*displayName)
                                          : nlohmann::ordered_json()}})
      .send(*this);
}

// Each key that is absent is left out rather than sent as null, unlike the key fields in
// uploadKeys. The caller can therefore upload one key alone; with nothing set the body is {}.
async::Future<void> Api::uploadCrossSigningKeys(
    std::shared_ptr<const AuthenticationData> auth, std::optional<MatrixCrossSigningKey> masterKey,
    std::optional<MatrixCrossSigningKey> selfSigningKey,
    std::optional<MatrixCrossSigningKey> userSigningKey) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Inserted first, so that "auth" leads the body, as withAuth does for the account calls.
  if (auth) body["auth"] = auth->write();
  if (masterKey) body["master_key"] = record::write<nlohmann::json>(*masterKey);
  if (selfSigningKey) body["self_signing_key"] = record::write<nlohmann::json>(*selfSigningKey);
  if (userSigningKey) body["user_signing_key"] = record::write<nlohmann::json>(*userSigningKey);
  co_await Endpoint::post("_matrix/client/v3/keys/device_signing/upload")
      .body(std::move(body))
      .send(*this);
}

// All devices go in one request, so one auth covers the whole list. The vector becomes a JSON
// array, and an empty one is still sent, as [].
async::Future<void> Api::deleteDevices(std::vector<std::string> deviceIds,
                                       std::shared_ptr<const AuthenticationData> auth) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (auth) body["auth"] = auth->write();
  body["devices"] = std::move(deviceIds);
  co_await Endpoint::post("_matrix/client/v3/delete_devices").body(std::move(body)).send(*this);
}

}  // namespace matrix
