#include "matrix/msc_extensions/msc_unpublished_custom_refresh_token_lifetime.hpp"

namespace matrix {
namespace {

async::Future<RefreshResponse> readRefresh(async::Future<nlohmann::json> answer) {
  co_return RefreshResponse::fromJson(co_await answer);
}

}  // namespace

async::Future<RefreshResponse> refreshWithCustomRefreshTokenLifetime(const Api& api,
                                                                     std::string refreshToken) {
  EndpointRequest request;
  request.method = "POST";
  request.path = "_matrix/client/v3/refresh";
  request.auth = AuthMode::none;
  request.body = nlohmann::ordered_json{{"refresh_token", std::move(refreshToken)}};
  return readRefresh(api.callEndpoint(std::move(request)));
}

}  // namespace matrix
