/*
 * Describes an OpenID token record through a table of four required keys, which pairs each JSON
 * name with its member.
 */
#pragma once

#include <cstdint>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// A token that proves the user's identity to an outside service.
struct OpenIdCredentials {
  std::string accessToken;
  // The initializer matters because a default-built record would otherwise hold an indeterminate
  // number, while the texts start empty by themselves.
  std::int64_t expiresIn = 0;
  std::string matrixServerName;
  std::string tokenType;

  static constexpr auto fields = record::fields(
      "OpenIdCredentials", record::required("access_token", &OpenIdCredentials::accessToken),
      record::required("expires_in", &OpenIdCredentials::expiresIn),
      record::required("matrix_server_name", &OpenIdCredentials::matrixServerName),
      record::required("token_type", &OpenIdCredentials::tokenType));

  bool operator==(const OpenIdCredentials&) const = default;
};

}  // namespace matrix
