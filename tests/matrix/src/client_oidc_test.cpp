/*
 * Drives a client through OIDC registration, sign-in, refresh, revocation and logout against a
 * scripted loopback server that acts as homeserver and provider at once. A test first scripts the
 * answers with server.on, then runs the client's future to its end, and finally checks the
 * recorded requests and the client's state. The endpoints come from the metadata the fixture
 * serves, so changing that document redirects the client. Scripted answers have to be in place
 * before the call that reaches them, and several replies on one route are used up in order.
 */
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/pkce.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using tandrel::testing::Answer;
using tandrel::testing::failureOf;
using tandrel::testing::FakeHomeserver;
using tandrel::testing::LogCapture;
using tandrel::testing::RecordedRequest;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

using tandrel::testing::s256;

// The form fields of a request body, in order.
Uri::QueryParameters formOf(const RecordedRequest& request) {
  // A form body is a query string without a URI around it, so "a=1&b=2" is parsed as "x:?a=1&b=2".
  // The result keeps the order of the fields, so comparing it checks order and number as well as
  // values.
  return Uri::parse("x:?" + request.bodyText()).queryParameters();
}

// Accepts exactly 43 characters of the URL-safe base64 alphabet. A padding sign, or the "+" and
// "/" of ordinary base64, makes it fail.
bool isBase64UrlToken(const std::string& text) {
  return text.size() == 43 &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

// A homeserver that delegates sign-in to a provider on the same loopback server.
class ClientOidcTest : public ::testing::Test {
 protected:
  // The metadata needs the server's own base URL, so it is scripted here once the server is
  // running. Tests can add routes to the same server or point the client at another.
  ClientOidcTest() : account(dir.file("a.sqlite")) {
    client().homeserver = server.homeserver();
    server.on("GET", "/_matrix/client/v1/auth_metadata").reply(200, metadata(server.baseUrl()));
  }

  // Takes the provider's address so that a test can describe one on another host. The
  // authorization endpoint carries a query of its own, old=1, to show what becomes of it when the
  // client builds its URI.
  static nlohmann::json metadata(const std::string& provider) {
    return {{"issuer", provider + "/"},
            {"authorization_endpoint", provider + "/authorize?old=1"},
            {"token_endpoint", provider + "/token"},
            {"registration_endpoint", provider + "/register"},
            {"revocation_endpoint", provider + "/revoke"},
            {"response_types_supported", {"code"}},
            {"response_modes_supported", {"query", "fragment"}},
            {"grant_types_supported", {"authorization_code", "refresh_token"}},
            {"code_challenge_methods_supported", {"S256"}}};
  }

  Client& client() { return account.client(); }

  // A ready registration result, for tests that start after the registration step and so need no
  // /register route.
  OidcClientData clientData() const {
    OidcClientData data;
    data.clientId = "client-1";
    data.clientUri = Uri::parse("https://app.example");
    return data;
  }

  // The account's database lies in the temporary directory, so dir must be declared before
  // account: it is then created first and removed last.
  FakeHomeserver server;
  TempDir dir;
  TestClient account;
};

// Runs the whole flow in order: register, build the authorization URI, exchange the code, ask
// whoami, and do the first sync. Each step takes its input from the one before, so the scripted
// server can reject a wrong token or verifier.
TEST_F(ClientOidcTest, TheCodeFlowWithPkceReachesWhoami) {
  server.on("POST", "/register")
      .reply(201, {{"client_id", "client-1"}, {"client_uri", "https://app.example"}})
      .expectCalls(1);
  OidcClientInformation information;
  information.clientName = "Tandrel";
  information.clientUri = Uri::parse("https://app.example");
  const auto redirect = Uri::parse("http://localhost:5555/callback");
  const auto registered = runUntilComplete(client().registerOidcClient(information, {redirect}));
  EXPECT_EQ(registered.clientId, "client-1");
  const auto registration = server.requestsTo("POST", "/register").at(0);
  EXPECT_EQ(registration.header("content-type"), "application/json");
  EXPECT_EQ(
      registration.bodyText(),
      R"({"redirect_uris":["http://localhost/callback"],"token_endpoint_auth_method":"none",)"
      R"("response_types":["code"],"grant_types":["authorization_code","refresh_token"],)"
      R"("application_type":"native","client_name":"Tandrel","client_uri":"https://app.example"})");

  const auto session = runUntilComplete(client().initOidcLoginSession(registered, redirect));
  const auto& authorize = session.authorizationUri;
  EXPECT_EQ(authorize.path(), "/authorize");
  std::vector<std::string> keys;
  for (const auto& [key, value] : authorize.queryParameters()) keys.push_back(key);
  // The exact list also shows that the endpoint's own old parameter is gone and that no prompt is
  // added when none was given.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope",
                                            "code_challenge", "code_challenge_method",
                                            "response_mode", "state"}));
  EXPECT_EQ(authorize.queryParameter("redirect_uri"), "http://localhost:5555/callback")
      << "the authorization names the port the app listens on";
  EXPECT_EQ(authorize.queryParameter("response_mode"), "query");
  // MatchesRegex has to match the whole scope, so nothing may follow the device ID of ten capital
  // letters.
  EXPECT_THAT(
      *authorize.queryParameter("scope"),
      ::testing::MatchesRegex("openid urn:matrix:org\\.matrix\\.msc2967\\.client:api:\\* "
                              "urn:matrix:org\\.matrix\\.msc2967\\.client:device:[A-Z]{10}"));
  EXPECT_TRUE(isBase64UrlToken(session.state)) << session.state;
  EXPECT_TRUE(isBase64UrlToken(session.codeVerifier)) << session.codeVerifier;
  EXPECT_NE(session.state, session.codeVerifier);
  EXPECT_EQ(authorize.queryParameter("state"), session.state);
  // Copied out so that the token route below can hold the verifier it receives against the
  // challenge announced here.
  const auto challenge = *authorize.queryParameter("code_challenge");

  server.on("POST", "/token").replyWith([&](const RecordedRequest& request) {
    const auto form = formOf(request);
    // The size is checked before any index is used, and the short-circuit keeps a shorter form
    // from being read past its end. The last condition is the PKCE proof: hashing the submitted
    // verifier must give the earlier challenge.
    const bool valid =
        request.header("content-type") == "application/x-www-form-urlencoded" && form.size() == 5 &&
        form[0] == Uri::QueryParameters::value_type{"grant_type", "authorization_code"} &&
        form[1].second == "the-code" && form[2].second == "http://localhost:5555/callback" &&
        form[3].second == "client-1" && form[4].first == "code_verifier" &&
        s256(form[4].second) == challenge;
    if (!valid) return Answer::json(400, {{"error", "invalid_grant"}});
    return Answer::json(200, {{"access_token", "oidc-access"},
                              {"refresh_token", "oidc-refresh"},
                              {"expires_in", 300},
                              {"token_type", "Bearer"}});
  });
  server.on("GET", "/_matrix/client/v3/account/whoami")
      .replyWith([](const RecordedRequest& request) {
        // Answers only to the token just issued, so the login succeeds only if the client uses the
        // new token for this request.
        if (request.header("authorization") != "Bearer oidc-access") {
          return Answer::json(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "?"}});
        }
        return Answer::json(200, {{"user_id", "@alice:example.org"}, {"device_id", "DEVICEABCD"}});
      })
      .expectCalls(1);

  // init's first sync.
  server.on("POST", "/_matrix/client/v3/user/*/filter").reply(200, {{"filter_id", "1"}});
  server.on("GET", "/_matrix/client/v3/sync").reply(200, {{"next_batch", "s1"}}).expectCalls(1);
  // With background sync off, no further sync follows the first one, which the expected single
  // call relies on.
  client().backgroundSync = false;

  // The last argument is the state as it came back with the redirect; here it matches the
  // session's.
  runUntilComplete(client().oidcLogin("the-code", session, session.state));
  EXPECT_EQ(client().bearerToken, "oidc-access");
  // User and device are those whoami returned; the token answer names neither.
  EXPECT_EQ(client().userID, "@alice:example.org");
  EXPECT_EQ(client().deviceID, "DEVICEABCD");
  EXPECT_TRUE(client().tokenExpiresAt);
  const auto record = runUntilComplete(client().database()->getClient());
  ASSERT_TRUE(record);
  // The client ID and refresh token have to be stored with the account, since refreshing sends
  // both.
  EXPECT_EQ(record->at("oidc_client_id"), "client-1");
  EXPECT_EQ(record->at("refresh_token"), "oidc-refresh");
}

// The state is compared before the code is used, so a redirect that belongs to another attempt
// costs no request and leaves the client signed out.
TEST_F(ClientOidcTest, AStateMismatchSendsNothing) {
  auto& token = server.on("POST", "/token").reply(200, {}).expectCalls(0);
  const auto session = runUntilComplete(
      client().initOidcLoginSession(clientData(), Uri::parse("http://127.0.0.1:4000/cb")));
  // Building the session may already have sent requests, such as the one for the metadata, so the
  // count is taken after it.
  const auto sentBefore = server.requests().size();

  const auto error = failureOf<Exception>(client().oidcLogin("code", session, session.state + "x"));
  EXPECT_STREQ(error.what(),
               "OIDC state differs from initial session. This could either be a bug or a "
               "man-in-the-middle attack.");
  EXPECT_EQ(server.requests().size(), sentBefore);
  EXPECT_EQ(token.calls(), 0);
  EXPECT_FALSE(client().bearerToken);
}

// An https redirect gets its answer in the fragment, whereas the http loopback redirect in the
// code flow test gets it in the query. The optional prompt is added as the last parameter.
TEST_F(ClientOidcTest, TheAuthorizationFollowsTheRedirectAndPrompt) {
  const auto https = runUntilComplete(
      client().initOidcLoginSession(clientData(), Uri::parse("https://app.example/cb"), "create"));
  EXPECT_EQ(https.authorizationUri.queryParameter("response_mode"), "fragment");
  EXPECT_EQ(https.authorizationUri.queryParameters().back(),
            (Uri::QueryParameters::value_type{"prompt", "create"}));
  EXPECT_FALSE(https.authorizationUri.queryParameter("old")) << "the endpoint's query is replaced";
}

// The first two calls fail on the redirect list itself, before the /register route is scripted.
// The later ones use up its three replies in order.
TEST_F(ClientOidcTest, RegistrationChecksRedirectsAndAcceptsA200) {
  OidcClientInformation information;
  information.clientUri = Uri::parse("https://app.example");
  EXPECT_STREQ(failureOf<Exception>(client().registerOidcClient(information, {})).what(),
               "At least one redirect URI is required!");
  EXPECT_STREQ(
      failureOf<Exception>(
          client().registerOidcClient(information, {Uri::parse("http://app.example/cb")}))
          .what(),
      "For http loopback interfaces, the host must be one of {localhost, 127.0.0.1, [::1]}");

  // The 200 is accepted with a warning, the 201 lacks client_uri and ends in a TypeError, and the
  // 400 becomes a MatrixException.
  server.on("POST", "/register")
      .reply(200, {{"client_id", "c"}, {"client_uri", "https://app.example"}})
      .reply(201, {{"client_id", "c"}})
      .reply(400, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  LogCapture logs;
  const auto accepted = runUntilComplete(client().registerOidcClient(
      information, {Uri::parse("http://[::1]:9/cb"), Uri::parse("org.app:/cb")}));
  EXPECT_EQ(accepted.clientId, "c");
  EXPECT_THAT(logs.titles(Level::warning),
              ::testing::Contains(
                  "Expected a status code of 201 but got 200 for OIDC client registration."));
  EXPECT_EQ(server.lastRequest().bodyJson()["redirect_uris"],
            (nlohmann::json{"http://[::1]/cb", "org.app:/cb"}));
  failureOf<TypeError>(client().registerOidcClient(information, {Uri::parse("org.app:/cb")}));
  failureOf<MatrixException>(client().registerOidcClient(information, {Uri::parse("org.app:/cb")}));
}

// Provider errors use the OAuth form with an "error" field rather than a Matrix errcode, and
// surface as OidcException with that field readable.
TEST_F(ClientOidcTest, RefreshAndRevokeSendTheirFormsAndReadProviderErrors) {
  auto& token =
      server.on("POST", "/token")
          .reply(200, {{"access_token", "a2"}, {"token_type", "Bearer"}, {"expires_in", "soon"}})
          .reply(400, {{"error", "invalid_grant"}, {"error_description", "revoked"}});
  const auto refreshed = runUntilComplete(client().oidcRefresh("client-1", "r1"));
  EXPECT_EQ(refreshed.accessToken, "a2");
  // An expires_in that is not a number, here "soon", does not fail the refresh; the token is
  // accepted with no known lifetime.
  EXPECT_FALSE(refreshed.lifetime());
  EXPECT_EQ(formOf(token.lastRequest()), (Uri::QueryParameters{{"grant_type", "refresh_token"},
                                                               {"refresh_token", "r1"},
                                                               {"client_id", "client-1"}}));
  EXPECT_EQ(failureOf<OidcException>(client().oidcRefresh("client-1", "r1")).error,
            "invalid_grant");

  auto& revoke =
      server.on("POST", "/revoke").replyRaw(200, "").reply(401, {{"error", "invalid_client"}});
  runUntilComplete(client().revokeOidcToken("client-1", "a2"));
  EXPECT_EQ(formOf(revoke.lastRequest()),
            (Uri::QueryParameters{
                {"token", "a2"}, {"token_type_hint", "access_token"}, {"client_id", "client-1"}}));
  EXPECT_EQ(failureOf<OidcException>(client().revokeOidcToken("client-1", "a2")).error,
            "invalid_client");
}

// Logging out of a session from OIDC sign-in revokes its access token at the
// provider instead of asking the homeserver; the session here ends however
// the provider answers.
TEST_F(ClientOidcTest, LogoutRevokesAnOidcSessionAndClearsItWhateverTheProviderSays) {
  // One row per provider answer. A null failure means logout must complete; otherwise it must
  // throw with this error code.
  struct Case {
    const char* name;
    int status;
    nlohmann::json body;
    const char* failure;  // the provider's error, none when the revoke succeeds
  };
  for (const auto& c : {Case{"revoked", 200, nlohmann::json::object(), nullptr},
                        Case{"refused", 400, {{"error", "invalid_client"}}, "invalid_client"}}) {
    SCOPED_TRACE(c.name);
    // This server, and the directory and account below, hide the fixture's members of the same
    // name. Each case gets fresh call counts and a fresh database, so the first logout cannot
    // affect the second.
    FakeHomeserver server;
    server.on("GET", "/_matrix/client/v1/auth_metadata").reply(200, metadata(server.baseUrl()));
    auto& revoke = server.on("POST", "/revoke").reply(c.status, c.body).expectCalls(1);
    server.on("POST", "/_matrix/client/v3/logout").reply(200, {}).expectCalls(0);
    TempDir dir;
    TestClient account(dir.file("a.sqlite"));
    auto& client = account.client();
    client.homeserver = server.homeserver();
    client.bearerToken = "oidc-access";
    client.userID = "@alice:example.org";
    // The stored record carries the OIDC client ID, which the password session in the next test
    // lacks; the revocation form below sends it as client_id.
    runUntilComplete(client.database()->storeClient({.homeserverUrl = server.baseUrl(),
                                                     .token = "oidc-access",
                                                     .refreshToken = "oidc-refresh",
                                                     .oidcClientId = "client-1",
                                                     .userId = "@alice:example.org"}));

    if (c.failure) {
      // The provider's refusal still reaches the caller, but the checks after this branch run for
      // both cases: the local session is cleared even though logout throws.
      EXPECT_EQ(failureOf<OidcException>(client.logout()).error, c.failure);
    } else {
      runUntilComplete(client.logout());
    }
    // The access token is the one revoked; the stored refresh token is not part of the form.
    EXPECT_EQ(formOf(revoke.lastRequest()),
              (Uri::QueryParameters{{"token", "oidc-access"},
                                    {"token_type_hint", "access_token"},
                                    {"client_id", "client-1"}}));
    EXPECT_FALSE(revoke.lastRequest().header("authorization")) << "no bearer token to the provider";
    EXPECT_FALSE(client.bearerToken);
    EXPECT_EQ(client.loginStateStream.value(), LoginState::loggedOut);
    // The stored account must be gone as well, or the session could be loaded from the database
    // again.
    EXPECT_FALSE(runUntilComplete(client.database()->getClient()));
  }
}

// The same provider metadata is served here, but the stored account has no OIDC client ID. Logout
// therefore goes to the homeserver once and leaves the provider's revoke route alone.
TEST_F(ClientOidcTest, LogoutOfAPasswordSessionAsksTheHomeserver) {
  auto& revoke = server.on("POST", "/revoke").reply(200, {}).expectCalls(0);
  server.on("POST", "/_matrix/client/v3/logout").reply(200, {}).expectCalls(1);
  client().bearerToken = "plain";
  client().userID = "@alice:example.org";
  runUntilComplete(client().database()->storeClient(
      {.homeserverUrl = server.baseUrl(), .token = "plain", .userId = "@alice:example.org"}));
  runUntilComplete(client().logout());
  EXPECT_EQ(revoke.calls(), 0);
  EXPECT_FALSE(client().bearerToken);
}

// Plain http is accepted for the loopback provider in the other tests. Here the homeserver is
// still local, but its metadata names endpoints on another host, and both the token and the
// authorization endpoint are refused.
TEST_F(ClientOidcTest, ProviderEndpointsMustBeHttpsOffLoopback) {
  FakeHomeserver other;
  other.on("GET", "/_matrix/client/v1/auth_metadata")
      .reply(200, metadata("http://provider.example"));
  client().homeserver = other.homeserver();
  const auto error = failureOf<Exception>(client().oidcRefresh("client-1", "r1"));
  EXPECT_STREQ(error.what(),
               "The OIDC token endpoint must use https: http://provider.example/token");
  failureOf<Exception>(
      client().initOidcLoginSession(clientData(), Uri::parse("https://app.example/cb")));
}

}  // namespace
}  // namespace matrix
