#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// A refreshed access token.
struct RefreshResponse {
  std::string accessToken{};                  // "access_token"
  std::optional<std::int64_t> expiresInMs{};  // "expires_in_ms"
  std::optional<std::string> refreshToken{};  // "refresh_token"; none keeps the old one usable

  static RefreshResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RefreshResponse&) const = default;
};

}  // namespace matrix
