#pragma once

// The token refresh, kept apart from the other endpoints because servers
// once offered it with a custom lifetime for the new refresh token. This
// client asks for no lifetime of its own.

#include <stdexcept>
#include <string>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/generated/model/refresh_response.hpp"

namespace matrix {

// The server knows no refresh endpoint: the session's tokens stay as they are.
class RefreshUnsupportedException : public std::runtime_error {
 public:
  RefreshUnsupportedException() : std::runtime_error("The server offers no token refresh") {}
};

// POST "_matrix/client/v3/refresh" with {"refresh_token": refreshToken},
// never with the access token (it may have expired); where the server does
// not know that path, the older "_matrix/client/v1/refresh".
// RefreshUnsupportedException when it knows neither.
async::Future<RefreshResponse> refreshWithCustomRefreshTokenLifetime(const Api& api,
                                                                     std::string refreshToken);

}  // namespace matrix
