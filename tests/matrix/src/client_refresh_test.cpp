/*
 * Drives a client's handleSoftLogout against a scripted homeserver and checks what becomes of the
 * session when the token refresh succeeds, is refused for good, or fails in a way that may pass.
 * The fixture scripts what signing in needs, and signIn must come before a test provokes the soft
 * logout. Each test then scripts the refresh endpoint and compares three views of the outcome: the
 * events on the client's streams, the token in memory and the record in the database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using tandrel::testing::failureOf;
using tandrel::testing::FakeHomeserver;
using tandrel::testing::LogCapture;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// A signed-in session whose homeserver is also its OIDC provider.
class ClientRefreshTest : public ::testing::Test {
 protected:
  // The metadata names this same server for every endpoint, so an OIDC refresh arrives at /token,
  // where the tests can script and count it.
  ClientRefreshTest() : account(dir.file("a.sqlite")) {
    server.on("GET", "/_matrix/client/v1/auth_metadata")
        .reply(200, {{"issuer", server.url("/")},
                     {"authorization_endpoint", server.url("/authorize")},
                     {"token_endpoint", server.url("/token")},
                     {"registration_endpoint", server.url("/register")},
                     {"revocation_endpoint", server.url("/revoke")},
                     {"response_types_supported", {"code"}},
                     {"response_modes_supported", {"query"}},
                     {"grant_types_supported", {"refresh_token"}},
                     {"code_challenge_methods_supported", {"S256"}}});
    // init's first sync; no loop after it.
    server.on("POST", "/_matrix/client/v3/user/*/filter").reply(200, {{"filter_id", "1"}});
    server.on("GET", "/_matrix/client/v3/sync").reply(200, {{"next_batch", "s1"}});
    client().backgroundSync = false;
    subscriptions.push_back(client().loginStateStream.stream().listen(
        [this](LoginState state) { loginStates.push_back(state); }));
    subscriptions.push_back(client().sessionClearedStream.stream().listen(
        [this](SessionClearReason reason) { cleared.push_back(reason); }));
  }

  Client& client() { return account.client(); }

  // The client id decides where a later refresh goes: with one, to the provider's /token, and with
  // nullopt, to the Matrix refresh endpoint.
  void signIn(std::optional<std::string> oidcClientId) {
    runUntilComplete(client().init({.newToken = "old-access",
                                    .newRefreshToken = "refresh-1",
                                    .newUserID = "@alice:example.org",
                                    .newHomeserver = server.homeserver(),
                                    .newDeviceID = "DEVICE",
                                    .newOidcClientId = oidcClientId}));
  }

  // Gives nullopt once the session has been cleared from the database.
  std::optional<std::map<std::string, std::string>> record() {
    return runUntilComplete(client().database()->getClient());
  }

  FakeHomeserver server;
  TempDir dir;
  TestClient account;
  std::vector<LoginState> loginStates;
  std::vector<SessionClearReason> cleared;
  // Declared after the vectors its callbacks write to, and so destroyed before them.
  std::vector<tandrel::async::StreamSubscription> subscriptions;
};

TEST_F(ClientRefreshTest, ARefusedRefreshClearsTheSession) {
  struct Case {
    std::optional<std::string> oidcClientId;
    std::string path;
    int status;
    nlohmann::json body;
  };
  // The two protocols word a final refusal differently: Matrix with 401 and M_UNKNOWN_TOKEN, OAuth
  // with 400 and invalid_grant. The status alone does not decide, since a 400 with invalid_client
  // keeps the session in the next test.
  const Case cases[] = {
      {std::nullopt,
       "/_matrix/client/v3/refresh",
       401,
       {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "gone"}}},
      {"client-1", "/token", 400, {{"error", "invalid_grant"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The second round can sign in on the same client because the first one ended logged out.
    signIn(c.oidcClientId);
    server.on("POST", c.path).reply(c.status, c.body);
    // Drops what signing in reported, so that the comparisons below see just the effects of the
    // soft logout.
    loginStates.clear();
    cleared.clear();
    LogCapture logs;
    // Clearing empties the kept entries, so read the written lines.
    std::vector<std::string> lines;
    Logs::instance().setSink([&lines](std::string_view line) { lines.emplace_back(line); });

    // The caller still gets the failure, although the client has dealt with it by clearing the
    // session.
    EXPECT_THROW(runUntilComplete(client().handleSoftLogout()), std::exception);
    pumpEventQueue();
    EXPECT_EQ(cleared,
              std::vector<SessionClearReason>{SessionClearReason::softLogoutRefreshFailed});
    EXPECT_EQ(loginStates,
              (std::vector<LoginState>{LoginState::softLoggedOut, LoginState::loggedOut}));
    EXPECT_FALSE(client().bearerToken);
    EXPECT_FALSE(record()) << "the dead session is not restored on the next start";
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(
                           "Unable to refresh session after soft logout. Clearing session...")));
  }
}

TEST_F(ClientRefreshTest, OtherFailuresKeepTheSessionForALaterTry) {
  signIn("client-1");
  // The replies are used in order: the first call below meets the 400, the second the 502.
  server.on("POST", "/token")
      .reply(400, {{"error", "invalid_client"}})
      .replyRaw(502, "<html>Bad gateway</html>", "text/html");

  EXPECT_EQ(failureOf<OidcException>(client().handleSoftLogout()).error, "invalid_client");
  // Capturing starts after the first attempt, so the title found below belongs to the second.
  LogCapture logs;
  runUntilComplete(client().handleSoftLogout());  // a broken answer: logged, not thrown
  pumpEventQueue();
  EXPECT_THAT(logs.titles(Level::error),
              ::testing::Contains("Unable to refresh session after soft logout. Try again..."));
  EXPECT_TRUE(cleared.empty());
  // The old token stays in memory and in the database while the state remains softLoggedOut, which
  // is what lets a later call try again.
  EXPECT_EQ(client().bearerToken, "old-access");
  EXPECT_EQ(client().loginStateStream.value(), LoginState::softLoggedOut);
  EXPECT_EQ(record()->at("token"), "old-access");
}

TEST_F(ClientRefreshTest, AnOidcRefreshReplacesTheTokensAndConcurrentCallsShareIt) {
  // With the clock standing still, the expiry can be compared exactly: now plus the 60 s of
  // expires_in.
  tandrel::async::ScopedFakeClock clock;
  signIn("client-1");
  // Each answer lacks one optional field: the first has no refresh_token, the second no
  // expires_in.
  auto& token =
      server.on("POST", "/token")
          .reply(200,
                 {{"access_token", "new-access"}, {"token_type", "Bearer"}, {"expires_in", 60}})
          .reply(200, {{"access_token", "newer-access"},
                       {"refresh_token", "refresh-2"},
                       {"token_type", "Bearer"}});

  // Both calls start before the event loop runs, so the second finds the first under way. Had it
  // sent a request of its own, the count would be 2 and the token "newer-access".
  auto first = client().handleSoftLogout();
  auto second = client().handleSoftLogout();
  runUntilComplete(first);
  runUntilComplete(second);
  EXPECT_EQ(token.calls(), 1);
  EXPECT_EQ(client().bearerToken, "new-access");
  EXPECT_EQ(client().tokenExpiresAt, clock->now() + std::chrono::seconds(60));
  EXPECT_EQ(record()->at("refresh_token"), "refresh-1") << "an answer without one keeps the old";
  EXPECT_EQ(client().loginStateStream.value(), LoginState::loggedIn);

  runUntilComplete(client().handleSoftLogout());
  EXPECT_EQ(token.calls(), 2) << "a later soft logout runs again";
  EXPECT_EQ(record()->at("refresh_token"), "refresh-2");
  // Unlike the refresh token, an earlier expiry is not carried over: it belonged to the replaced
  // access token.
  EXPECT_FALSE(client().tokenExpiresAt);
}

}  // namespace
}  // namespace matrix
