/*
 * Refreshes the session's tokens, trying the v3 path first and the v1 path second. Only the error
 * code for an unknown endpoint leads on to the next step; any other failure ends the attempt and
 * reaches the caller.
 */
#include "matrix/msc_extensions/msc_unpublished_custom_refresh_token_lifetime.hpp"

#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {
namespace {

bool unknownEndpoint(const MatrixException& error) { return error.errcode() == "M_UNRECOGNIZED"; }

}  // namespace

async::Future<RefreshResponse> refreshWithCustomRefreshTokenLifetime(const Api& api,
                                                                     std::string refreshToken) {
  // Const and shared by both attempts, so the second sends the same token as the first.
  const nlohmann::json body = {{"refresh_token", refreshToken}};
  try {
    co_return record::read<RefreshResponse>(co_await Endpoint::post("_matrix/client/v3/refresh")
                                                .auth(AuthMode::none)
                                                .body(body)
                                                .send(api));
  } catch (const MatrixException& error) {
    // A refused token must surface here: asking the older path as well would hide the server's
    // real answer.
    if (!unknownEndpoint(error)) throw;
  }
  try {
    co_return record::read<RefreshResponse>(co_await Endpoint::post("_matrix/client/v1/refresh")
                                                .auth(AuthMode::none)
                                                .body(body)
                                                .send(api));
  } catch (const MatrixException& error) {
    if (!unknownEndpoint(error)) throw;
  }
  throw RefreshUnsupportedException();
}

}  // namespace matrix
