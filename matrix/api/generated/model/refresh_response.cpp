/*
 * Reads a token refresh answer from JSON and writes it back, leaving unset optionals out instead
 * of writing null.
 */
#include "matrix/api/generated/model/refresh_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

RefreshResponse RefreshResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "RefreshResponse");
  // Designated initializers must keep the order in which the struct declares its members.
  return {
      .accessToken = read.required<std::string>("access_token"),
      .expiresInMs = read.optional<std::int64_t>("expires_in_ms"),
      .refreshToken = read.optional<std::string>("refresh_token"),
  };
}

nlohmann::ordered_json RefreshResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["access_token"] = accessToken;
  if (expiresInMs) json["expires_in_ms"] = *expiresInMs;
  if (refreshToken) json["refresh_token"] = *refreshToken;
  return json;
}

}  // namespace matrix
