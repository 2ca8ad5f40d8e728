/*
 * Holds the result of a login as plain values, with a constant table that ties members to JSON
 * keys and marks which of them must be present.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/generated/model/discovery_information.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// The session a login opened.
struct LoginResponse {
  std::string accessToken{};
  std::string deviceId{};
  std::optional<std::int64_t> expiresInMs{};  // the token's lifetime
  std::optional<std::string> homeServer{};
  std::optional<std::string> refreshToken{};
  std::string userId{};
  std::optional<DiscoveryInformation> wellKnown{};

  // Entries marked optional point to std::optional members, which can tell a missing value from an
  // empty one; a required text has no such state.
  static constexpr auto fields = record::fields(
      "LoginResponse", record::required("access_token", &LoginResponse::accessToken),
      record::required("device_id", &LoginResponse::deviceId),
      record::optional("expires_in_ms", &LoginResponse::expiresInMs),
      record::optional("home_server", &LoginResponse::homeServer),
      record::optional("refresh_token", &LoginResponse::refreshToken),
      record::required("user_id", &LoginResponse::userId),
      record::optional("well_known", &LoginResponse::wellKnown));

  // Compares the tokens too, so two logins of the same user and device with different access
  // tokens are unequal.
  bool operator==(const LoginResponse&) const = default;
};

}  // namespace matrix
