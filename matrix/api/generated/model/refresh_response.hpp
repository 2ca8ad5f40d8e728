/*
 * Holds a token refresh answer and, in its table of fields, ties each JSON key to a member as
 * required or optional.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// A refreshed access token.
struct RefreshResponse {
  std::string accessToken{};
  // None when no lifetime was given; a set 0 is a value of its own, and the two compare unequal.
  std::optional<std::int64_t> expiresInMs{};
  std::optional<std::string> refreshToken{};  // none keeps the old one usable

  static constexpr auto fields = record::fields(
      "RefreshResponse", record::required("access_token", &RefreshResponse::accessToken),
      record::optional("expires_in_ms", &RefreshResponse::expiresInMs),
      record::optional("refresh_token", &RefreshResponse::refreshToken));

  bool operator==(const RefreshResponse&) const = default;
};

}  // namespace matrix
