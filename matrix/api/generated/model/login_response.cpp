/*
 * Converts a login answer between JSON and its record. Undeclared keys are not kept, so reading
 * and writing back yields the declared keys alone.
 */
#include "matrix/api/generated/model/login_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

LoginResponse LoginResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "LoginResponse");
  // Designated initializers must follow the declaration order of the members, so a reordered
  // struct needs the same order here.
  return {
      .accessToken = read.required<std::string>("access_token"),
      .deviceId = read.required<std::string>("device_id"),
      .expiresInMs = read.optional<std::int64_t>("expires_in_ms"),
      .homeServer = read.optional<std::string>("home_server"),
      .refreshToken = read.optional<std::string>("refresh_token"),
      .userId = read.required<std::string>("user_id"),
      .wellKnown =
          read.optionalRecord("well_known", record::read<DiscoveryInformation, nlohmann::json>),
  };
}

nlohmann::ordered_json LoginResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["access_token"] = accessToken;
  json["device_id"] = deviceId;
  // An absent optional leaves its key out instead of writing null: without expiresInMs, "user_id"
  // can directly follow "device_id".
  if (expiresInMs) json["expires_in_ms"] = *expiresInMs;
  if (homeServer) json["home_server"] = *homeServer;
  if (refreshToken) json["refresh_token"] = *refreshToken;
  json["user_id"] = userId;
  if (wellKnown) json["well_known"] = record::write(*wellKnown);
  return json;
}

}  // namespace matrix
