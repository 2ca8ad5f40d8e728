#include "matrix/msc_extensions/msc_unpublished_custom_refresh_token_lifetime.hpp"

namespace matrix {

async::Future<RefreshResponse> refreshWithCustomRefreshTokenLifetime(const Api& api,
                                                                     std::string refreshToken) {
  co_return record::read<RefreshResponse>(co_await Endpoint::post("_matrix/client/v3/refresh")
                                          .auth(AuthMode::none)
                                          .body({{"refresh_token", std::move(refreshToken)}})
                                          .send(api));
}

}  // namespace matrix
