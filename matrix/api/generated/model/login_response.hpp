#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/discovery_information.hpp"

namespace matrix {

// The session a login opened.
struct LoginResponse {
  std::string accessToken{};                        // "access_token"
  std::string deviceId{};                           // "device_id"
  std::optional<std::int64_t> expiresInMs{};        // "expires_in_ms": the token's lifetime
  std::optional<std::string> homeServer{};          // "home_server"
  std::optional<std::string> refreshToken{};        // "refresh_token"
  std::string userId{};                             // "user_id"
  std::optional<DiscoveryInformation> wellKnown{};  // "well_known"

  static LoginResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const LoginResponse&) const = default;
};

}  // namespace matrix
