// OIDC sign-in with the authorization code and PKCE, token refresh and
// revocation, and the hand-over of a new session.

#include <openssl/evp.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/openssl_exception.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_provider.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/homeserver_address.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Tokens and codes go to these addresses; a provider's metadata must not
// send them over plain text to another machine.
const Uri& secureEndpoint(const Uri& endpoint, const std::string& name) {
  // Returns the reference it was given, so a call can wrap an endpoint right where it is used. The
  // throw comes while the request is still being put together, before a code or token leaves.
  if (!isSecureOrLoopback(endpoint)) {
    throw Exception("The OIDC " + name + " endpoint must use https: " + endpoint.toString());
  }
  return endpoint;
}

// 32 secure random bytes as unpadded base64url: 43 characters.
std::string randomToken() { return encodeBase64UrlUnpadded(secureRandomBytes(32)); }

// Derives the S256 challenge of PKCE. The hash covers the verifier's text, the 43 characters that
// are later sent as code_verifier, and not the 32 random bytes behind them.
std::string codeChallenge(const std::string& verifier) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != digest.size()) {
    throw OpenSslException("EVP_Digest");
  }
  return encodeBase64UrlUnpadded(digest);
}

}  // namespace

// Builds ten letters from A to Z, each equally likely. A round draws 16 bytes, and any left over
// once the id is full are dropped.
std::string Client::generateRandomDeviceId() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Bytes from 234 up would favour the first letters.
  constexpr std::uint8_t kLimit = 256 - 256 % kLetters.size();
  std::string id;
  // 256 % 26 is 22, which puts the limit at 234, or nine full alphabets. Byte 27 gives index 1 and
  // so B, 233 gives 25 and so Z, and 240 is thrown away. Another round runs only if fewer than ten
  // bytes were usable.
  while (id.size() < 10) {
    for (const auto byte : secureRandomBytes(16)) {
      if (byte < kLimit && id.size() < 10) id += kLetters[byte % kLetters.size()];
    }
  }
  return id;
}

Future<GetAuthMetadataResponse> Client::oidcMetadata() { return getAuthMetadata(); }

// Checks and normalizes the redirect URIs, then registers the app as a client without a secret. An
// empty list or a plain http URI to another host fails before the registration is sent.
Future<OidcClientData> Client::registerOidcClient(OidcClientInformation information,
                                                  std::vector<Uri> redirectUris) {
  return scope().run([this, information = std::move(information),
                      redirectUris = std::move(redirectUris)]() -> Future<OidcClientData> {
    const auto metadata = co_await oidcMetadata();
    information.checkRead();
    if (redirectUris.empty()) throw Exception("At least one redirect URI is required!");
    nlohmann::ordered_json registered = nlohmann::ordered_json::array();
    for (const auto& uri : redirectUris) {
      // Other schemes, such as https or an app's own, are registered exactly as given. Only http
      // is restricted to loopback hosts.
      if (uri.scheme() != "http") {
        registered.push_back(uri.toString());
        continue;
      }
      const auto& host = uri.host();
      // The IPv6 host is compared without its brackets, although the message shows it with them.
      if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
        throw Exception(
            "For http loopback interfaces, the host must be one of {localhost, 127.0.0.1, [::1]}");
      }
      // The provider accepts any port on a loopback redirect; the app picks
      // one when it listens.
      UriParts parts = uri.parts();
      parts.port.reset();
      registered.push_back(Uri::build(std::move(parts)).toString());
    }
    nlohmann::ordered_json body = {{"redirect_uris", std::move(registered)},
                                   {"token_endpoint_auth_method", "none"},
                                   {"response_types", {"code"}},
                                   {"grant_types", {"authorization_code", "refresh_token"}},
                                   {"application_type", "native"}};
    // Written after the fixed entries, so a field of the same name in the information replaces the
    // value set above.
    const auto described = record::write(information);
    for (const auto& [key, value] : described.items()) body[key] = value;
    co_return co_await postOidcRegistration(
        *httpClient, secureEndpoint(metadata.registrationEndpoint, "registration"),
        std::move(body));
  });
}

// Prepares a sign-in without starting it: the result holds the address to open, together with the
// verifier and state that oidcLogin needs afterwards. The caller has to keep the session until the
// redirect comes back.
Future<OidcLoginSession> Client::initOidcLoginSession(OidcClientData clientData, Uri redirectUri,
                                                      std::optional<std::string> prompt) {
  return scope().run([this, clientData = std::move(clientData),
                      redirectUri = std::move(redirectUri),
                      prompt = std::move(prompt)]() -> Future<OidcLoginSession> {
    const auto metadata = co_await oidcMetadata();
    UriParts parts = secureEndpoint(metadata.authorizationEndpoint, "authorization").parts();
    // The new device id travels inside the scope string; the session has no separate entry for it.
    const auto deviceId = generateRandomDeviceId();
    // Two independent random values, because they are exposed differently. The state passes
    // through the browser and back, while the verifier stays in the session until the token
    // request and only its hash is in the address.
    const auto state = randomToken();
    const auto verifier = randomToken();
    // An https redirect gets its answer in the fragment, other schemes get it in the query. The
    // code that handles the redirect must read the matching part.
    Uri::QueryParameters query = {
        {"client_id", clientData.clientId},
        {"response_type", "code"},
        {"redirect_uri", redirectUri.toString()},
        {"scope",
         "openid urn:matrix:org.matrix.msc2967.client:api:* "
         "urn:matrix:org.matrix.msc2967.client:device:" +
             deviceId},
        {"code_challenge", codeChallenge(verifier)},
        {"code_challenge_method", "S256"},
        {"response_mode", redirectUri.scheme() == "https" ? "fragment" : "query"},
        {"state", state}};
    if (prompt) query.emplace_back("prompt", *prompt);
    parts.query = Uri::makeQuery(query);
    co_return OidcLoginSession{clientData, Uri::build(std::move(parts)), redirectUri, verifier,
                               state};
  });
}

Future<void> Client::oidcLogin(std::string code, OidcLoginSession session, std::string state) {
  // Before anything is sent: the code may have been injected.
  if (state != session.state) {
    // Delivered as a failed future rather than thrown, so the caller meets it at the same await as
    // the other login errors.
    return Future<void>::error(
        Exception("OIDC state differs from initial session. This could either be a bug or a "
                  "man-in-the-middle attack."));
  }
  return scope().run(
      [this, code = std::move(code), session = std::move(session)]() -> Future<void> {
        const auto metadata = co_await oidcMetadata();
        // The redirect URI and client id repeat those of the authorization request, since the
        // provider compares them. From the verifier it recomputes the challenge it was given at
        // the start.
        const auto answer =
            co_await requestOidcToken(*httpClient, secureEndpoint(metadata.tokenEndpoint, "token"),
                                      {{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", session.redirectUri.toString()},
                                       {"client_id", session.clientData.clientId},
                                       {"code_verifier", session.codeVerifier}},
                                      "OIDC login");
        // Turned into a point in time as soon as the answer is here: a lifetime of 300 seconds
        // becomes now plus five minutes. Without a lifetime the expiry stays empty.
        std::optional<tandrel::async::TimePoint> expiresAt;
        if (const auto lifetime = answer.lifetime()) {
          expiresAt = tandrel::async::Clock::current()->now() + *lifetime;
        }
        // The session takes over the client id along with the tokens, because a later refresh has
        // to name the same client.
        co_await init({.newToken = answer.accessToken,
                       .newTokenExpiresAt = expiresAt,
                       .newRefreshToken = answer.refreshToken,
                       .newHomeserver = homeserver,
                       .newOidcClientId = session.clientData.clientId});
      });
}

// Only fetches and returns the provider's answer. It stores nothing on the client, so the caller
// must take over the new tokens.
Future<OidcAuthResponse> Client::oidcRefresh(std::string clientId, std::string refreshToken) {
  return scope().run([this, clientId = std::move(clientId),
                      refreshToken = std::move(refreshToken)]() -> Future<OidcAuthResponse> {
    const auto metadata = co_await oidcMetadata();
    co_return co_await requestOidcToken(
        *httpClient, secureEndpoint(metadata.tokenEndpoint, "token"),
        {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", clientId}},
        "OIDC refresh");
  });
}

// Asks the provider to end the token and leaves the client's own session as it is. A failed
// metadata or revocation request fails the future.
Future<void> Client::revokeOidcToken(std::string clientId, std::string token) {
  return scope().run(
      [this, clientId = std::move(clientId), token = std::move(token)]() -> Future<void> {
        const auto metadata = co_await oidcMetadata();
        co_await postOidcForm(
            *httpClient, secureEndpoint(metadata.revocationEndpoint, "revocation"),
            {{"token", token}, {"token_type_hint", "access_token"}, {"client_id", clientId}},
            "revoke OIDC token");
      });
}

}  // namespace matrix
