#pragma once

// The token refresh, kept apart from the other endpoints because servers
// once offered it with a custom lifetime for the new refresh token. This
// client asks for no lifetime of its own.

#include <string>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/generated/model/refresh_response.hpp"

namespace matrix {

// POST "_matrix/client/v3/refresh" with {"refresh_token": refreshToken},
// never with the access token (it may have expired).
async::Future<RefreshResponse> refreshWithCustomRefreshTokenLifetime(const Api& api,
                                                                     std::string refreshToken);

}  // namespace matrix
