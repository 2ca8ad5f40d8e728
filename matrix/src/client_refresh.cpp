// Token refresh, soft logout and what a refused refresh does to the session.

#include <string>
#include <utility>

#include "matrix/msc_extensions/msc_unpublished_custom_refresh_token_lifetime.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// A missing record and a missing key both give nullopt; a key stored with an empty value still
// counts as present.
std::optional<std::string> valueOf(const std::optional<std::map<std::string, std::string>>& record,
                                   const char* key) {
  if (!record) return std::nullopt;
  const auto it = record->find(key);
  if (it == record->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Renews bearerToken and its expiry, then stores the session again. The refresh token is read from
// the database record rather than from a member, so without a stored one this throws before it
// sends a request.
Future<void> Client::refreshAccessToken() {
  // clear() raises this counter at its very start, so a different value after the request means
  // the session has ended.
  const auto session = clearedSessions_;
  const auto record = co_await database()->getClient();
  const auto refreshToken = valueOf(record, "refresh_token");
  const auto oidcClientId = valueOf(record, "oidc_client_id");
  if (!refreshToken) throw Exception("No refresh token available");
  if (!homeserver || !userID || !deviceID) {
    throw Exception("Cannot refresh access token when not logged in");
  }

  std::string accessToken;
  std::optional<tandrel::async::Duration> lifetime;
  std::optional<std::string> nextRefreshToken;
  if (oidcClientId) {
    auto answer = co_await oidcRefresh(*oidcClientId, *refreshToken);
    accessToken = std::move(answer.accessToken);
    if (const auto seconds = answer.lifetime()) lifetime = *seconds;
    nextRefreshToken = std::move(answer.refreshToken);
  } else {
    auto answer = co_await refreshWithCustomRefreshTokenLifetime(*this, *refreshToken);
    accessToken = std::move(answer.accessToken);
    if (answer.expiresInMs) lifetime = tandrel::async::Duration(*answer.expiresInMs);
    nextRefreshToken = std::move(answer.refreshToken);
  }

  // A logout came in meanwhile: the new token belongs to nobody.
  if (session != clearedSessions_) throw Exception("The session ended during the token refresh");
  bearerToken = std::move(accessToken);
  // The old expiry goes with the old token; if the answer names no lifetime, the field stays empty
  // instead of stale.
  tokenExpiresAt.reset();
  if (lifetime) tokenExpiresAt = tandrel::async::Clock::current()->now() + *lifetime;
  // An answer may bring no new refresh token. The old one is then written again, because
  // storeSession replaces the field with whatever it gets and an empty value would lose it.
  co_await storeSession(nextRefreshToken ? nextRefreshToken : refreshToken, oidcClientId);
}

// Callers that arrive during a run wait for that run and share its outcome, so they do not spend
// the same refresh token twice.
Future<void> Client::handleSoftLogout() {
  if (!pendingSoftLogout_) {
    auto run = scope().run([this] { return softLogoutRun(); }).share();
    // A run that ended at once has already forgotten itself.
    if (!run.isDone()) pendingSoftLogout_ = run;
    co_await run;
    co_return;
  }
  auto pending = *pendingSoftLogout_;
  co_await pending;
}

Future<void> Client::softLogoutRun() {
  // Forgotten once it ends, however it ends, so the next soft logout runs afresh.
  struct Forget {
    Client* client;
    ~Forget() { client->pendingSoftLogout_.reset(); }
  } forget{this};

  loginStateStream.add(LoginState::softLoggedOut);
  const auto session = clearedSessions_;
  std::exception_ptr failure;
  try {
    if (onSoftLogout) {
      co_await onSoftLogout(*this);
    } else {
      co_await refreshAccessToken();
    }
  } catch (...) {
    // Carried out of the handler because co_await is not allowed inside one, and clear() below has
    // to be awaited.
    failure = std::current_exception();
  }
  // The session was cleared meanwhile; whatever the refresh did is moot.
  if (session != clearedSessions_) co_return;
  if (!failure) {
    loginStateStream.add(LoginState::loggedIn);
    co_return;
  }

  bool refused = false;
  try {
    std::rethrow_exception(failure);
  } catch (const RefreshUnsupportedException&) {
    // Nothing can renew the token, so it serves until the server refuses it.
    Logs::instance().w("Unable to refresh session after soft logout. Keeping the token...",
                       describeException(failure));
    refreshUnsupported_ = true;
    tokenExpiresAt.reset();
    loginStateStream.add(LoginState::loggedIn);
    co_return;
  } catch (const MatrixException&) {
    refused = true;
  } catch (const OidcException& error) {
    // Other OIDC errors go to the caller with the session kept; only invalid_grant counts as a
    // refusal of the refresh token.
    if (error.error != "invalid_grant") throw;
    refused = true;
  } catch (...) {
    // Other failures end here without a throw: the session is kept and no loggedIn is announced.
    Logs::instance().e("Unable to refresh session after soft logout. Try again...",
                       describeException(failure));
  }
  if (!refused) co_return;
  Logs::instance().w("Unable to refresh session after soft logout. Clearing session...",
                     describeException(failure));
  // Awaited before the rethrow, so a caller that receives the error finds the session already
  // cleared.
  co_await clear(SessionClearReason::softLogoutRefreshFailed);
  std::rethrow_exception(failure);
}

}  // namespace matrix
