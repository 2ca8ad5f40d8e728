#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// A token that proves the user's identity to an outside service.
struct OpenIdCredentials {
  std::string accessToken;
  std::int64_t expiresIn = 0;
  std::string matrixServerName;
  std::string tokenType;

  static OpenIdCredentials fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const OpenIdCredentials&) const = default;
};

}  // namespace matrix
