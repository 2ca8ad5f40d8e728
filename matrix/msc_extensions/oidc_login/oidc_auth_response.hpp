#pragma once

// The token answers and errors of an OIDC provider, and one pending sign-in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "matrix/api/utils/record.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// An answer of the token endpoint.
struct OidcAuthResponse {
  using R = OidcAuthResponse;

  std::string accessToken{};
  std::optional<std::string> refreshToken{};
  // Seconds; none when missing or not an integer.
  std::optional<std::int64_t> expiresIn{};
  std::string tokenType{};
  std::optional<std::string> scope{};

  static constexpr auto fields = record::fields(
      "OidcAuthResponse", record::required("access_token", &R::accessToken),
      record::optional("refresh_token", &R::refreshToken),
      record::lenient("expires_in", &R::expiresIn), record::required("token_type", &R::tokenType),
      record::optional("scope", &R::scope));

  std::optional<std::chrono::seconds> lifetime() const {
    if (!expiresIn) return std::nullopt;
    return std::chrono::seconds(*expiresIn);
  }

  bool operator==(const OidcAuthResponse&) const = default;
};

// An error answer of the provider.
struct OidcErrorResponse {
  std::string error{};
  std::optional<std::string> errorDescription{};

  static constexpr auto fields =
      record::fields("OidcErrorResponse", record::required("error", &OidcErrorResponse::error),
                     record::optional("error_description", &OidcErrorResponse::errorDescription));

  bool operator==(const OidcErrorResponse&) const = default;
};

// The provider refused; `error` is its code ("invalid_grant", ...).
class OidcException : public std::runtime_error {
 public:
  explicit OidcException(std::string error) : std::runtime_error(error), error(std::move(error)) {}
  const std::string error;
};

// One authorization the app has opened in the browser and waits for.
struct OidcLoginSession {
  OidcClientData clientData;
  Uri authorizationUri;
  Uri redirectUri;
  std::string codeVerifier;
  std::string state;
};

}  // namespace matrix
