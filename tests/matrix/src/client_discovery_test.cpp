/*
 * Checks how a client finds its homeserver, what it asks that server before login and how long it
 * keeps the answers. Each case scripts a loopback server and then calls the client; well-known
 * requests, which go out over https, are diverted to that server by a transport that records their
 * original address. A homeserver check goes from the well-known document to the versions, the
 * login flows and, depending on version or request, the auth metadata, and sets the client's
 * homeserver if it succeeds. Routes must be scripted before the call that uses them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/bad_server_login_types_exception.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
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
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// The well-known document is asked for over https on the server's host; this
// transport sends those requests to the loopback server and notes where they
// were meant to go.
class WellKnownToLoopback : public HttpClient {
 public:
  // Keeps a reference to the server, which therefore has to outlive the transport.
  explicit WellKnownToLoopback(const FakeHomeserver& server)
      : server_(server), inner_(std::make_shared<SoupHttpClient>()) {}

  async::Future<StreamedResponse> send(HttpRequest request) override {
    // Plain http requests pass unchanged, so a request to a wrong http address really fails
    // instead of being rescued by the diversion.
    if (request.url.starts_with("https://")) {
      // Noted before the URL is overwritten. Just the path is carried over to the loopback server.
      wellKnownUrls.push_back(request.url);
      request.url = server_.url(Uri::parse(request.url).path());
    }
    return inner_->send(std::move(request));
  }

  std::vector<std::string> wellKnownUrls;

 private:
  const FakeHomeserver& server_;
  std::shared_ptr<HttpClient> inner_;
};

// The declaration order of the members is the order of construction: the transport needs the
// server, and the account needs both the directory and the transport.
class ClientDiscoveryTest : public ::testing::Test {
 protected:
  ClientDiscoveryTest()
      : transport(std::make_shared<WellKnownToLoopback>(server)),
        account(dir.file("a.sqlite"), {.httpClient = transport}) {}

  Client& client() { return account.client(); }

  // Scripts a server without a well-known document. A case that wants one sets that route again
  // after this call.
  void serve(std::vector<std::string> versions,
             nlohmann::json flows = {{{"type", "m.login.password"}}}) {
    server.on("GET", "/.well-known/matrix/client").reply(404, nlohmann::json::object());
    server.on("GET", "/_matrix/client/versions").reply(200, {{"versions", versions}});
    server.on("GET", "/_matrix/client/v3/login").reply(200, {{"flows", flows}});
  }

  // The endpoints are built from the running server's address, so the document can be made only
  // once the server exists.
  nlohmann::json authMetadata() const {
    return {{"issuer", server.url("/")},
            {"authorization_endpoint", server.url("/authorize")},
            {"token_endpoint", server.url("/token")},
            {"registration_endpoint", server.url("/register")},
            {"revocation_endpoint", server.url("/revoke")},
            {"response_types_supported", {"code"}},
            {"response_modes_supported", {"query", "fragment"}},
            {"grant_types_supported", {"authorization_code", "refresh_token"}},
            {"code_challenge_methods_supported", {"S256"}}};
  }

  FakeHomeserver server;
  std::shared_ptr<WellKnownToLoopback> transport;
  TempDir dir;
  TestClient account;
};

// The typed address has port 1, and the document names the loopback server with a slash at the
// end. The client must end up with the server's usual address despite that slash.
TEST_F(ClientDiscoveryTest, TheWellKnownBaseReplacesTheTypedAddress) {
  serve({"v1.14"});
  server.on("GET", "/.well-known/matrix/client")
      .reply(200, {{"m.homeserver", {{"base_url", server.baseUrl() + "/"}}}})
      .expectCalls(1);

  // Nothing listens on the typed address: every request after the
  // well-known one must go to the base it names.
  const auto summary =
      runUntilComplete(client().checkHomeserver(Uri::parse("http://localhost:1/")));
  // The lookup uses the host of the typed address but neither its scheme nor its port. A single
  // entry also shows that the later requests did not go out over https.
  EXPECT_EQ(transport->wellKnownUrls,
            std::vector<std::string>{"https://localhost/.well-known/matrix/client"});
  EXPECT_EQ(client().homeserver, server.homeserver());
  ASSERT_TRUE(summary.discoveryInformation);
  EXPECT_EQ(summary.versions.versions, std::vector<std::string>{"v1.14"});
  ASSERT_EQ(summary.loginFlows.size(), 1u);
  EXPECT_FALSE(summary.authMetadata) << "v1.14 gets no metadata request";
}

// For "@alice:example.org:8448" the server is everything after the first colon, port included. The
// homeserver already set points elsewhere and must not be asked.
TEST_F(ClientDiscoveryTest, TheWellKnownOfASignedInUserComesFromTheirServer) {
  server.on("GET", "/.well-known/matrix/client")
      .reply(200, {{"m.homeserver", {{"base_url", "https://matrix.example"}}}, {"org.x", 1}});
  client().homeserver = Uri::parse("https://other.example");
  client().userID = "@alice:example.org:8448";
  const auto document = runUntilComplete(client().getWellknown());
  EXPECT_EQ(document.mHomeserver.baseUrl, Uri::parse("https://matrix.example"));
  EXPECT_EQ(transport->wellKnownUrls,
            std::vector<std::string>{"https://example.org:8448/.well-known/matrix/client"});
}

TEST_F(ClientDiscoveryTest, AWellKnownBaseThatIsNotHttpsIsIgnored) {
  // One plain http base on a remote host, one on a loopback address with another scheme, and one
  // that is no URI at all. The loopback address does not make up for the ftp scheme.
  for (const char* base : {"http://matrix.example", "ftp://127.0.0.1", "not a uri"}) {
    SCOPED_TRACE(base);
    FakeHomeserver other;
    auto redirect = std::make_shared<WellKnownToLoopback>(other);
    other.on("GET", "/.well-known/matrix/client")
        .reply(200, {{"m.homeserver", {{"base_url", base}}}});
    other.on("GET", "/_matrix/client/versions").reply(200, {{"versions", {"v1.14"}}});
    other.on("GET", "/_matrix/client/v3/login").reply(200, {{"flows", nlohmann::json::array()}});
    TestClient fresh(dir.file("b.sqlite"), {.httpClient = redirect});
    LogCapture logs;

    const auto summary =
        runUntilComplete(fresh.client().checkHomeserver(Uri::parse(other.baseUrl() + "/")));
    // The client falls back to the address it was given, and the summary reports no discovery, as
    // if there had been no document.
    EXPECT_EQ(fresh.client().homeserver, other.homeserver());
    EXPECT_FALSE(summary.discoveryInformation);
    EXPECT_THAT(logs.titles(Level::verbose),
                ::testing::Contains("Found no well known information"));
  }
}

// An empty fetch leaves the decision to the versions, where v1.15 is enough to ask; true or false
// overrides them. So v1.14 with true asks, and v1.15 with false does not.
TEST_F(ClientDiscoveryTest, AuthMetadataIsAskedForByVersionOrWhenForced) {
  struct Case {
    std::vector<std::string> versions;
    std::optional<bool> fetch;
    bool asked;
  };
  // The last entry, "v1", has no minor number and must be read as too old rather than fail the
  // check.
  const Case cases[] = {
      {{"v1.14"}, std::nullopt, false}, {{"v1.14", "v1.15"}, std::nullopt, true},
      {{"v1.14"}, true, true},          {{"v1.15"}, false, false},
      {{"v1"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions.back());
    FakeHomeserver hs;
    hs.on("GET", "/_matrix/client/versions").reply(200, {{"versions", c.versions}});
    // A server error on the flows counts as no flows, not as a failure.
    hs.on("GET", "/_matrix/client/v3/login")
        .reply(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "no"}});
    // The route's handle is kept to count its calls, so a request that was made in vain would be
    // noticed as well.
    auto& metadata = hs.on("GET", "/_matrix/client/v1/auth_metadata").reply(200, authMetadata());
    TestClient fresh(dir.file("c.sqlite"));

    const auto summary = runUntilComplete(fresh.client().checkHomeserver(hs.homeserver(), c.fetch));
    EXPECT_TRUE(summary.loginFlows.empty());
    EXPECT_EQ(metadata.calls(), c.asked ? 1 : 0);
    EXPECT_EQ(summary.authMetadata.has_value(), c.asked);
  }
}

// v1.15 makes the client ask for the metadata, and the server does not know the endpoint. The
// check still succeeds and sets the homeserver.
TEST_F(ClientDiscoveryTest, AMissingOidcMetadataIsNoFailure) {
  serve({"v1.14", "v1.15"});
  server.on("GET", "/_matrix/client/v1/auth_metadata")
      .reply(404, {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}});
  LogCapture logs;
  const auto summary = runUntilComplete(client().checkHomeserver(server.homeserver()));
  EXPECT_FALSE(summary.authMetadata);
  EXPECT_TRUE(logs.titles(Level::warning).empty()) << "M_UNRECOGNIZED is expected, not logged";
  EXPECT_EQ(client().homeserver, server.homeserver());
}

// Login is given a full user id and no homeserver, so the part after the colon leads to the
// well-known document and from there to the server. A bare user name has no such part.
TEST_F(ClientDiscoveryTest, LoginWithoutAHomeserverFindsItFromTheUsersServer) {
  serve({"v1.14"});
  server.on("GET", "/.well-known/matrix/client")
      .reply(200, {{"m.homeserver", {{"base_url", server.baseUrl()}}}});
  server.on("POST", "/_matrix/client/v3/login")
      .reply(200, {{"access_token", "tok"}, {"user_id", "@alice:example.org"}, {"device_id", "D"}})
      .expectCalls(1);
  // Login goes on to store a filter and to sync, so those routes are needed too. In the path, %40
  // is the @ and %3A the colon of the user id.
  server.on("POST", "/_matrix/client/v3/user/%40alice%3Aexample.org/filter")
      .reply(200, {{"filter_id", "f"}});
  server.on("GET", "/_matrix/client/v3/sync").reply(200, {{"next_batch", "s1"}});
  client().backgroundSync = false;
  ClientLoginArguments login;
  login.identifier = std::make_shared<AuthenticationUserIdentifier>("@alice:example.org");
  login.password = "pw";
  runUntilComplete(client().login("m.login.password", "Laptop", login));
  EXPECT_EQ(transport->wellKnownUrls,
            std::vector<std::string>{"https://example.org/.well-known/matrix/client"});
  EXPECT_EQ(client().homeserver, server.homeserver());
  EXPECT_EQ(client().userID, "@alice:example.org");

  // A second client with its own database, so that the first one's login cannot supply the
  // homeserver.
  TempDir otherDir;
  TestClient other(otherDir.file("b.sqlite"), {.httpClient = transport});
  ClientLoginArguments byName;
  byName.user = "alice";
  const auto refused = failureOf<std::runtime_error>(
      other.client().login("m.login.password", "Laptop", byName));
  EXPECT_STREQ(refused.what(), "No homeserver specified!");
}

// Covers two ways for a check to fail: login flows the application cannot use, and a server that
// does not answer the versions request properly. In both the client must not be left pointing at
// that server.
TEST_F(ClientDiscoveryTest, AFailedCheckLeavesNoHomeserver) {
  serve({"v1.14"},
        {{{"type", "m.login.sso"}}, {{"type", "m.login.sso"}}, {{"type", "m.login.token"}}});
  const auto refused =
      failureOf<BadServerLoginTypesException>(client().checkHomeserver(server.homeserver()));
  // The single sign-on flow is served twice but named once in the message.
  EXPECT_STREQ(refused.what(),
               "Server supports the Login Types: {m.login.sso, m.login.token} but this "
               "application is only compatible with {m.login.password}.");
  EXPECT_FALSE(client().homeserver);

  FakeHomeserver broken;
  broken.on("GET", "/_matrix/client/versions").reply(500, {{"error", "down"}});
  failureOf<std::exception>(client().checkHomeserver(broken.homeserver()));
  EXPECT_FALSE(client().homeserver);
}

// The three replies are given out in turn, so the version returned shows which request an answer
// stems from.
TEST_F(ClientDiscoveryTest, ASignedInClientKeepsServerAnswersForThreeDays) {
  tandrel::async::ScopedFakeClock clock;
  auto& versions = server.on("GET", "/_matrix/client/versions")
                       .reply(200, {{"versions", {"v1.11"}}})
                       .reply(200, {{"versions", {"v1.12"}}})
                       .reply(500, {{"error", "down"}});
  client().homeserver = server.homeserver();

  // Signed out: every call asks, nothing is kept.
  runUntilComplete(client().getVersions());
  EXPECT_EQ(versions.calls(), 1);

  // Setting the token is what makes the client count as signed in. The v1.11 answer from before
  // was not kept, so this call asks again and gets v1.12.
  client().bearerToken = "token";
  EXPECT_EQ(runUntilComplete(client().getVersions()).versions, std::vector<std::string>{"v1.12"});
  // 71 hours is still within the 72 of three days. The two hours added further down make 73.
  clock->advance(std::chrono::hours(71));
  EXPECT_EQ(runUntilComplete(client().getVersions()).versions, std::vector<std::string>{"v1.12"});
  EXPECT_EQ(versions.calls(), 2) << "a fresh entry is used without asking";

  // Stale now; the request fails, so the stale answer is used.
  clock->advance(std::chrono::hours(2));
  LogCapture logs;
  EXPECT_EQ(runUntilComplete(client().getVersions()).versions, std::vector<std::string>{"v1.12"});
  // The third request was really made and got the 500; the old answer came back because of the
  // failure, not in place of asking.
  EXPECT_EQ(versions.calls(), 3);
  EXPECT_THAT(logs.titles(Level::verbose),
              ::testing::Contains("Unable to update cache for get_versions"));
}

// Authenticated media belongs to the specification from v1.11 on, so v1.10 alone would not do. The
// unstable feature flag makes up for it.
TEST_F(ClientDiscoveryTest, TheMediaConfigFollowsAuthenticatedMediaSupport) {
  server.on("GET", "/_matrix/client/versions")
      .reply(200, {{"versions", {"v1.10"}},
                   {"unstable_features", {{"org.matrix.msc3916.stable", true}}}});
  auto& authed =
      server.on("GET", "/_matrix/client/v1/media/config").reply(200, {{"m.upload.size", 1024}});
  client().homeserver = server.homeserver();
  client().bearerToken = "token";
  EXPECT_TRUE(runUntilComplete(client().authenticatedMediaSupported()));
  // The size comes from the authenticated path, the one media config route scripted here; the call
  // count confirms that it was used.
  EXPECT_EQ(runUntilComplete(client().getConfig()).mUploadSize, 1024);
  EXPECT_EQ(authed.calls(), 1);
}

}  // namespace
}  // namespace matrix
