/*
 * Exercises the Matrix client calls around login, from server versions and login flows to logout
 * and token refresh, and the records they read and write. The table in the first test pairs an
 * expected request with a canned answer and a callback that makes the call and checks the parsed
 * result; runEndpointCases takes it with the fixture's server and api. Tests that set replies on
 * the server themselves run the returned futures to their end before setting the next reply, and
 * one also changes api.bearerToken. The record tests at the end use no server: they go through
 * record::read, record::write or write() and compare exact dumped text, so key order matters
 * there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/msc_extensions/msc_unpublished_custom_refresh_token_lifetime.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::EndpointCase;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// Adds nothing of its own; the server and api members used in the tests below come from the base
// fixture.
class ApiLoginTest : public tandrel::testing::MatrixApiFixture {};

// Shared by several tests, so it is const and a test that needs a variant alters a copy. It leaves
// out device_authorization_endpoint and prompt_values_supported, which the metadata row relies on.
// The JSON library turns a braced list into an object only if each element is itself a two-element
// list starting with a string: the outer braces give an object, while {"query", "fragment"} stays
// an array.
const json kAuthMetadata = {
    {"account_management_actions_supported", {"org.matrix.profile", "org.matrix.device_delete"}},
    {"account_management_uri", "https://auth.example.org/account"},
    {"authorization_endpoint", "https://auth.example.org/authorize"},
    {"code_challenge_methods_supported", {"S256"}},
    {"grant_types_supported", {"authorization_code", "refresh_token"}},
    {"issuer", "https://auth.example.org/"},
    {"registration_endpoint", "https://auth.example.org/register"},
    {"response_modes_supported", {"query", "fragment"}},
    {"response_types_supported", {"code"}},
    {"revocation_endpoint", "https://auth.example.org/revoke"},
    {"token_endpoint", "https://auth.example.org/token"},
};

// A row that sets .authorization to std::nullopt expects a request without credentials; rows that
// leave it out rely on the default of EndpointCase. The designated initializers must follow the
// declaration order of the fields, so a new row has to keep name, method, rawPath, body,
// authorization, answer, call, token in that order.
TEST_F(ApiLoginTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  const std::vector<EndpointCase> cases = {
      {.name = "versions, signed in",
       .method = "GET",
       .rawPath = "/_matrix/client/versions",
       .answer = {{"versions", {"v1.1", "v1.11"}}, {"unstable_features", {{"org.matrix.msc3916.stable", true}}}},
       .call =
           [](MatrixApi& api) {
             const auto versions = runUntilComplete(api.getVersions());
             EXPECT_EQ(versions.versions, (std::vector<std::string>{"v1.1", "v1.11"}));
             // An optional equals a plain map only when it holds a value, so this also proves that
             // the features were present.
             EXPECT_EQ(versions.unstableFeatures, (std::map<std::string, bool>{{"org.matrix.msc3916.stable", true}}));
           }},
      {.name = "versions before login",
       .method = "GET",
       .rawPath = "/_matrix/client/versions",
       .authorization = std::nullopt,
       .answer = {{"versions", json::array()}},
       .call =
           [](MatrixApi& api) {
             // Same call as in the row above, but .token is std::nullopt, so the request has to
             // work without credentials. The two checks differ on purpose: "versions" was sent as
             // an empty array and reads as an empty list, while "unstable_features" was not sent
             // and reads as no value.
             const auto versions = runUntilComplete(api.getVersions());
             EXPECT_TRUE(versions.versions.empty());
             EXPECT_FALSE(versions.unstableFeatures.has_value());
           },
       .token = std::nullopt},
      {.name = "support contacts, never with the token",
       .method = "GET",
       .rawPath = "/.well-known/matrix/support",
       .authorization = std::nullopt,
       .answer = {{"contacts",
                   {{{"email_address", "admin@example.org"}, {"matrix_id", "@admin:example.org"}, {"role", "m.role.admin"}},
                    {{"role", "m.role.security"}}}},
                  {"support_page", "https://example.org/support"}},
       .call =
           [](MatrixApi& api) {
             const auto support = runUntilComplete(api.getWellknownSupport());
             // A failed ASSERT returns from this callback only. It is needed here because the
             // lines below dereference the optional and index into the list.
             ASSERT_TRUE(support.contacts.has_value());
             ASSERT_EQ(support.contacts->size(), 2u);
             EXPECT_EQ((*support.contacts)[0],
                       (Contact{"admin@example.org", "@admin:example.org", Role::mRoleAdmin}));
             // A contact without address and Matrix id is valid.
             EXPECT_EQ((*support.contacts)[1], (Contact{std::nullopt, std::nullopt, Role::mRoleSecurity}));
             EXPECT_EQ(support.supportPage, Uri::parse("https://example.org/support"));
           }},
      {.name = "auth metadata, never with the token",
       .method = "GET",
       .rawPath = "/_matrix/client/v1/auth_metadata",
       .authorization = std::nullopt,
       .answer = kAuthMetadata,
       .call =
           [](MatrixApi& api) {
             const auto metadata = runUntilComplete(api.getAuthMetadata());
             EXPECT_EQ(metadata.issuer.toString(), "https://auth.example.org/");
             EXPECT_EQ(metadata.tokenEndpoint.toString(), "https://auth.example.org/token");
             // The comparison covers order too: the actions must come out as they stand in the
             // answer, profile before device_delete.
             EXPECT_EQ(metadata.accountManagementActionsSupported,
                       (std::vector<AccountManagementActionsSupported>{
                           AccountManagementActionsSupported::orgMatrixProfile,
                           AccountManagementActionsSupported::orgMatrixDeviceDelete}));
             // Neither key is in kAuthMetadata, so both optional fields must stay without a value
             // instead of failing the read.
             EXPECT_FALSE(metadata.deviceAuthorizationEndpoint.has_value());
             EXPECT_FALSE(metadata.promptValuesSupported.has_value());
           }},
      {.name = "login flows, never with the token",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/login",
       .authorization = std::nullopt,
       .answer = {{"flows", {{{"type", "m.login.password"}}, {{"type", "m.login.sso"}, {"get_login_token", true}}}}},
       .call =
           [](MatrixApi& api) {
             const auto flows = runUntilComplete(api.getLoginFlows());
             // The result is itself optional, since an answer may lack "flows"; it must be checked
             // before it is dereferenced.
             ASSERT_TRUE(flows.has_value());
             // The first flow leaves getLoginToken at its default because its JSON has no
             // "get_login_token". In the second, .getLoginToken stands before .type to match the
             // declaration order.
             EXPECT_EQ(*flows, (std::vector<LoginFlow>{{.type = "m.login.password"},
                                                       {.getLoginToken = true, .type = "m.login.sso"}}));
           }},
      {.name = "password login with a user identifier",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/login",
       .body = R"({"device_id":"DEV","identifier":{"type":"m.id.user","user":"@alice:example.org"},)"
               R"("initial_device_display_name":"Tandrel on desk","password":"hunter2","refresh_token":true,)"
               R"("type":"m.login.password"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "tok"}, {"device_id", "DEV"}, {"user_id", "@alice:example.org"},
                  {"expires_in_ms", 300000}, {"refresh_token", "ref"}, {"home_server", "example.org"},
                  {"well_known", {{"m.homeserver", {{"base_url", "https://matrix.example.org"}}}}}},
       .call =
           [](MatrixApi& api) {
             // The login type and the display name are plain arguments, and everything else goes
             // through the options aggregate. The identifier is passed as a shared_ptr to a
             // concrete kind, and that kind decides which keys appear inside "identifier": here
             // "type" and "user".
             const auto session = runUntilComplete(api.login(
                 "m.login.password", "Tandrel on desk",
                 {.deviceId = "DEV",
                  .identifier = std::make_shared<AuthenticationUserIdentifier>("@alice:example.org"),
                  .password = "hunter2",
                  .refreshToken = true}));
             EXPECT_EQ(session.accessToken, "tok");
             EXPECT_EQ(session.deviceId, "DEV");
             EXPECT_EQ(session.userId, "@alice:example.org");
             EXPECT_EQ(session.expiresInMs, 300000);
             EXPECT_EQ(session.refreshToken, "ref");
             EXPECT_EQ(session.homeServer, "example.org");
             // Guards the dereference in the next line; the other fields are compared directly, as
             // an empty optional would simply compare unequal.
             ASSERT_TRUE(session.wellKnown.has_value());
             EXPECT_EQ(session.wellKnown->mHomeserver.baseUrl.toString(), "https://matrix.example.org");
           }},
      {.name = "login with only a type, a display name and no refresh token",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/login",
       .body = R"({"initial_device_display_name":"Tandrel","refresh_token":false,"type":"m.login.password"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "tok"}, {"device_id", "D"}, {"user_id", "@a:x"}},
       .call =
           [](MatrixApi& api) {
             // Empty options still put "refresh_token":false into the body, while device_id,
             // identifier and password are left out altogether. The short answer shows that a
             // token, a device id and a user id are enough for a valid session.
             const auto session = runUntilComplete(api.login("m.login.password", "Tandrel", {}));
             EXPECT_FALSE(session.expiresInMs.has_value());
             EXPECT_FALSE(session.refreshToken.has_value());
             EXPECT_FALSE(session.wellKnown.has_value());
           }},
      {.name = "login by e-mail names the address only in the identifier",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/login",
       .body = R"({"identifier":{"type":"m.id.thirdparty","medium":"email","address":"alice@example.org"},)"
               R"("initial_device_display_name":"Tandrel","password":"pw","refresh_token":false,"type":"m.login.password"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "tok"}, {"device_id", "D"}, {"user_id", "@a:x"}},
       .call =
           [](MatrixApi& api) {
             // The session is dropped because this row is about the body: "medium" and "address"
             // must appear inside "identifier" and not beside it at the top level.
             runUntilComplete(api.login(
                 "m.login.password", "Tandrel",
                 {.identifier = std::make_shared<AuthenticationThirdPartyIdentifier>("email", "alice@example.org"),
                  .password = "pw"}));
           }},
      {.name = "token login after single sign-on",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/login",
       .body = R"({"initial_device_display_name":"Tandrel","refresh_token":false,"token":"login-token",)"
               R"("type":"m.login.token","user":"alice"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "tok"}, {"device_id", "D"}, {"user_id", "@a:x"}},
       .call =
           [](MatrixApi& api) {
             // Here .user becomes a plain top-level "user" key next to "token", without any
             // identifier object, and no "password" key is written.
             runUntilComplete(api.login("m.login.token", "Tandrel", {.token = "login-token", .user = "alice"}));
           }},
      {.name = "logout",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/logout",
       .call = [](MatrixApi& api) { runUntilComplete(api.logout()); }},
      {.name = "logout everywhere",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/logout/all",
       .call = [](MatrixApi& api) { runUntilComplete(api.logoutAll()); }},
      {.name = "token refresh, never with the access token",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/refresh",
       .body = R"({"refresh_token":"old-refresh"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "new"}, {"expires_in_ms", 60000}, {"refresh_token", "new-refresh"}},
       .call =
           [](MatrixApi& api) {
             // No lifetime is passed, and the body then holds nothing but "refresh_token". The
             // expected record lists access token, lifetime and new refresh token in that order.
             EXPECT_EQ(runUntilComplete(refreshWithCustomRefreshTokenLifetime(api, "old-refresh")),
                       (RefreshResponse{"new", 60000, "new-refresh"}));
           }},
      {.name = "token refresh without a new refresh token",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/refresh",
       .body = R"({"refresh_token":"r"})",
       .authorization = std::nullopt,
       .answer = {{"access_token", "new"}},
       .call =
           [](MatrixApi& api) {
             // Only "access_token" is required in the answer; a missing lifetime and a missing
             // refresh token read as std::nullopt.
             EXPECT_EQ(runUntilComplete(refreshWithCustomRefreshTokenLifetime(api, "r")),
                       (RefreshResponse{"new", std::nullopt, std::nullopt}));
           }},
      {.name = "token owner",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/account/whoami",
       .answer = {{"user_id", "@alice:example.org"}, {"device_id", "DEV"}, {"is_guest", false}},
       .call =
           [](MatrixApi& api) {
             // The positional order is device id, guest flag, user id, which differs from the
             // order of the keys in the answer above.
             EXPECT_EQ(runUntilComplete(api.getTokenOwner()),
                       (TokenOwnerInfo{"DEV", false, "@alice:example.org"}));
           }},
  };
  runEndpointCases(server, api, cases);
}

// An answer without "flows" must stay distinguishable from one with an empty list. The test sets
// the same route again and again and relies on each call being answered by the reply set last.
TEST_F(ApiLoginTest, LoginFlowsAbsentDifferFromNone) {
  server.on("GET", "/_matrix/client/v3/login").reply(200, json::object());
  // {} gives no value at all, whereas {"flows":[]} below gives a value that holds an empty list.
  EXPECT_FALSE(runUntilComplete(api.getLoginFlows()).has_value());

  server.on("GET", "/_matrix/client/v3/login").reply(200, {{"flows", json::array()}});
  const auto empty = runUntilComplete(api.getLoginFlows());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The identity providers of single sign-on travel as kept keys.
  const json sso = {{"type", "m.login.sso"}, {"identity_providers", {{{"id", "oidc-x"}, {"name", "X"}}}}};
  server.on("GET", "/_matrix/client/v3/login").reply(200, {{"flows", {sso}}});
  const auto flows = runUntilComplete(api.getLoginFlows());
  ASSERT_EQ(flows->size(), 1u);
  // A key that LoginFlow has no field for is kept in additionalProperties with its value
  // unchanged.
  EXPECT_EQ((*flows)[0].additionalProperties, (nlohmann::ordered_json{{"identity_providers", sso["identity_providers"]}}));
  // Kept keys are written ahead of the declared ones, so "identity_providers" precedes "type". The
  // unset getLoginToken leaves no key behind.
  EXPECT_EQ(record::write((*flows)[0]).dump(), R"({"identity_providers":[{"id":"oidc-x","name":"X"}],"type":"m.login.sso"})");

  // "type" is required in every flow, so a single flow that has only "get_login_token" makes the
  // whole call fail.
  server.on("GET", "/_matrix/client/v3/login").reply(200, {{"flows", {{{"get_login_token", true}}}}});
  EXPECT_THROW(runUntilComplete(api.getLoginFlows()), TypeError);
}

// Goes through the ways a session call can fail: no token, a success status with a body that is
// not JSON, and an error status with a Matrix error body.
TEST_F(ApiLoginTest, SessionCallsNeedATokenAndAJsonAnswer) {
  api.bearerToken.reset();
  EXPECT_THROW(runUntilComplete(api.logout()), async::StateError);
  EXPECT_THROW(runUntilComplete(api.logoutAll()), async::StateError);
  EXPECT_THROW(runUntilComplete(api.getTokenOwner()), async::StateError);
  // Proves that the three calls failed before anything was sent, so the missing token is noticed
  // on the client side and not through a server reply.
  EXPECT_TRUE(server.requests().empty());

  // The token has to be back before the next calls; otherwise they would throw StateError again
  // and never reach the answers under test.
  api.bearerToken = kToken;
  // logout has no result for the caller, yet its answer must still be JSON: an empty body fails
  // despite status 200 and the JSON content type, and so does the text "OK" below.
  server.on("POST", "/_matrix/client/v3/logout").replyRaw(200, "", "application/json");
  EXPECT_THROW(runUntilComplete(api.logout()), FormatException);
  server.on("POST", "/_matrix/client/v3/logout/all").replyRaw(200, "OK", "text/plain");
  EXPECT_THROW(runUntilComplete(api.logoutAll()), FormatException);

  server.on("POST", "/_matrix/client/v3/login")
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}});
  // failureOf runs the call and hands back the exception of the named type, so that its contents
  // can be checked and not only the fact that it was thrown.
  const auto refused = failureOf<MatrixException>(api.login("m.login.password", "Tandrel", {.password = "x"}));
  EXPECT_EQ(refused.error(), MatrixError::M_FORBIDDEN);
  EXPECT_EQ(refused.errorMessage(), "Invalid password");

  // This error body has no "error" text and carries an extra "soft_logout" key; the error code
  // must be readable all the same.
  server.on("POST", "/_matrix/client/v3/refresh").reply(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"soft_logout", true}});
  EXPECT_EQ(failureOf<MatrixException>(refreshWithCustomRefreshTokenLifetime(api, "r")).error(),
            MatrixError::M_UNKNOWN_TOKEN);
}

// One bad part makes the whole call fail; no partly filled record is returned. Several rows put a
// valid element before the bad one, such as "v1.1" before 2, so that checking only the first
// element would not pass.
TEST_F(ApiLoginTest, MalformedAnswersFailAsAWhole) {
  struct Case {
    std::string name;
    std::string path;
    json answer;
    // The calls return different records, so each is wrapped to return Future<void> and can then
    // share one table.
    std::function<async::Future<void>(MatrixApi&)> call;
    // Selects the expected exception: UriFormatException when true, TypeError otherwise. It stands
    // last with a default, so rows that expect TypeError can leave it out.
    bool badAddress = false;
  };
  // co_await discards the record but lets an exception pass on into the outer future. The api is
  // held by reference, so it must outlive the coroutine; the loop below runs each one to its end
  // within a single statement.
  const auto versions = [](MatrixApi& api) -> async::Future<void> { co_await api.getVersions(); };
  const auto support = [](MatrixApi& api) -> async::Future<void> { co_await api.getWellknownSupport(); };
  const auto metadata = [](MatrixApi& api) -> async::Future<void> { co_await api.getAuthMetadata(); };
  const auto login = [](MatrixApi& api) -> async::Future<void> {
    co_await api.login("m.login.password", "Tandrel", {});
  };
  const auto owner = [](MatrixApi& api) -> async::Future<void> { co_await api.getTokenOwner(); };
  json noIssuer = kAuthMetadata;
  noIssuer.erase("issuer");
  json badRevocation = kAuthMetadata;
  // The value is still a string, so it passes the type check and fails only when parsed as an
  // address: "%zz" is not a percent escape, as z is no hex digit. That is why its row sets
  // badAddress.
  badRevocation["revocation_endpoint"] = "https://%zz/";

  // Some rows are near misses: 3.0 is whole in value but a floating-point number in JSON and is
  // refused as a lifetime, and a null user id is refused although the key is there. An unknown
  // contact role is an error, unlike an unknown account management action, which a later test
  // reads as profile.
  const std::vector<Case> cases = {
      {"versions missing", "/_matrix/client/versions", json::object(), versions},
      {"versions not a list of texts", "/_matrix/client/versions", {{"versions", {"v1.1", 2}}}, versions},
      {"an unstable feature that is no boolean", "/_matrix/client/versions",
       {{"versions", {"v1.1"}}, {"unstable_features", {{"a", true}, {"b", "yes"}}}}, versions},
      {"an answer that is no object", "/_matrix/client/versions", json::array({"v1.1"}), versions},
      {"a contact with an unknown role", "/.well-known/matrix/support",
       {{"contacts", {{{"role", "m.role.admin"}}, {{"role", "m.role.janitor"}}}}}, support},
      {"a contact without a role", "/.well-known/matrix/support", {{"contacts", {json::object()}}}, support},
      {"metadata without issuer", "/_matrix/client/v1/auth_metadata", noIssuer, metadata},
      {"metadata with an address that does not parse", "/_matrix/client/v1/auth_metadata", badRevocation, metadata,
       true},
      {"login answer without device id", "/_matrix/client/v3/login",
       {{"access_token", "t"}, {"user_id", "@a:x"}}, login},
      {"login answer whose lifetime is a fraction", "/_matrix/client/v3/login",
       {{"access_token", "t"}, {"device_id", "D"}, {"user_id", "@a:x"}, {"expires_in_ms", 3.0}}, login},
      {"login answer whose user id is null", "/_matrix/client/v3/login",
       {{"access_token", "t"}, {"device_id", "D"}, {"user_id", nullptr}}, login},
      {"login answer whose well-known lacks the homeserver", "/_matrix/client/v3/login",
       {{"access_token", "t"}, {"device_id", "D"}, {"user_id", "@a:x"}, {"well_known", json::object()}}, login},
      {"token owner whose guest flag is text", "/_matrix/client/v3/account/whoami",
       {{"user_id", "@a:x"}, {"is_guest", "no"}}, owner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Login is the only POST route in the table, so the method is derived from the path; a row for
    // another POST route would need this condition extended.
    server.on(c.path == "/_matrix/client/v3/login" ? "POST" : "GET", c.path).reply(200, c.answer);
    if (c.badAddress) {
      EXPECT_THROW(runUntilComplete(c.call(api)), UriFormatException);
    } else {
      EXPECT_THROW(runUntilComplete(c.call(api)), TypeError);
    }
  }
}

// Keys without a field of their own survive a read and a write, and come out before the declared
// ones.
TEST(LoginRecordsTest, WellKnownKeepsUnknownKeysAheadOfItsOwn) {
  const json answer = json::parse(R"({
    "m.homeserver": {"base_url": "https://matrix.example.org"},
    "m.identity_server": {"base_url": "https://id.example.org"},
    "org.example.custom": {"a": 1},
    "io.element.e2ee": {"default": false}
  })");
  const auto info = record::read<DiscoveryInformation>(answer);
  EXPECT_EQ(info.mHomeserver.baseUrl.toString(), "https://matrix.example.org");
  ASSERT_TRUE(info.mIdentityServer.has_value());
  // The two kept keys come out as "io.element.e2ee", "org.example.custom", the reverse of the text
  // above, because json sorts object keys when it parses. The declared keys then follow,
  // homeserver first.
  EXPECT_EQ(record::write(info).dump(),
            R"({"io.element.e2ee":{"default":false},"org.example.custom":{"a":1},)"
            R"("m.homeserver":{"base_url":"https://matrix.example.org"},)"
            R"("m.identity_server":{"base_url":"https://id.example.org"}})");

  // Kept keys take no part in equality.
  auto other = info;
  other.additionalProperties = nlohmann::ordered_json::object();
  EXPECT_EQ(info, other);
  // The counterpart: a declared field does count, so dropping the identity server makes the two
  // records differ.
  other.mIdentityServer.reset();
  EXPECT_NE(info, other);
}

// The written values are ordered_json, which keeps insertion order, so the dumps show the order in
// which record::write emits the keys.
TEST(LoginRecordsTest, RecordsWriteTheirKeysInOrderAndLeaveOutAbsentOnes) {
  struct Case {
    std::string name;
    nlohmann::ordered_json written;
    std::string expected;
  };
  // Read from the shared JSON and written back in the last row, so that row checks a full round
  // trip.
  auto metadata = record::read<GetAuthMetadataResponse>(kAuthMetadata);
  // GetVersionsResponse takes the features first and the versions second. The features go in as b,
  // a and come out as a, b because they sit in a sorted map, while the versions keep their given
  // order. An empty version list is written as [], but an absent optional leaves out its key.
  const std::vector<Case> cases = {
      {"versions", record::write(GetVersionsResponse{{{{"b", false}, {"a", true}}}, {"r0.6.1", "v1.11"}}),
       R"({"unstable_features":{"a":true,"b":false},"versions":["r0.6.1","v1.11"]})"},
      {"versions without features", record::write(GetVersionsResponse{std::nullopt, {}}), R"({"versions":[]})"},
      {"support", record::write(GetWellknownSupportResponse{{{Contact{std::nullopt, "@a:x", Role::mRoleSecurity}}}, std::nullopt}),
       R"({"contacts":[{"matrix_id":"@a:x","role":"m.role.security"}]})"},
      {"login answer",
       record::write(LoginResponse{.accessToken = "t", .deviceId = "D", .expiresInMs = 5, .userId = "@a:x"}),
       R"({"access_token":"t","device_id":"D","expires_in_ms":5,"user_id":"@a:x"})"},
      {"token owner", record::write(TokenOwnerInfo{.userId = "@a:x"}), R"({"user_id":"@a:x"})"},
      {"refresh", record::write(RefreshResponse{"t", std::nullopt, "r"}), R"({"access_token":"t","refresh_token":"r"})"},
      {"auth metadata", record::write(metadata),
       R"({"account_management_actions_supported":["org.matrix.profile","org.matrix.device_delete"],)"
       R"("account_management_uri":"https://auth.example.org/account",)"
       R"("authorization_endpoint":"https://auth.example.org/authorize",)"
       R"("code_challenge_methods_supported":["S256"],)"
       R"("grant_types_supported":["authorization_code","refresh_token"],)"
       R"("issuer":"https://auth.example.org/",)"
       R"("registration_endpoint":"https://auth.example.org/register",)"
       R"("response_modes_supported":["query","fragment"],"response_types_supported":["code"],)"
       R"("revocation_endpoint":"https://auth.example.org/revoke","token_endpoint":"https://auth.example.org/token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written.dump(), c.expected);
  }
}

// An unknown action does not fail the read; it takes the place of a profile action in the list.
TEST(LoginRecordsTest, UnknownAccountManagementActionsReadAsProfile) {
  json answer = kAuthMetadata;
  answer["account_management_actions_supported"] = {"org.matrix.devices_list", "org.example.unknown"};
  const auto metadata = record::read<GetAuthMetadataResponse>(answer);
  EXPECT_EQ(metadata.accountManagementActionsSupported,
            (std::vector<AccountManagementActionsSupported>{AccountManagementActionsSupported::orgMatrixDevicesList,
                                                            AccountManagementActionsSupported::orgMatrixProfile}));
  // The original text is not kept: "org.example.unknown" was read as profile and is therefore
  // written as "org.matrix.profile", so this round trip loses information.
  EXPECT_EQ(record::write(metadata)["account_management_actions_supported"].dump(),
            R"(["org.matrix.devices_list","org.matrix.profile"])");
}

// Keeps apart the two texts of an enumerator: toString gives a name qualified by the type, wire
// gives the protocol text, and fromWire reverses only the latter.
TEST(LoginRecordsTest, EnumerationTexts) {
  EXPECT_EQ(toString(Role::mRoleAdmin), "Role.mRoleAdmin");
  EXPECT_EQ(wire(Role::mRoleSecurity), "m.role.security");
  EXPECT_EQ(fromWire<Role>("m.role.admin"), Role::mRoleAdmin);
  // Matching is case-sensitive, and a text that does not match gives an empty optional, not an
  // exception. Any fallback is thus up to the caller.
  EXPECT_FALSE(fromWire<Role>("M.ROLE.ADMIN").has_value());
  EXPECT_EQ(toString(AccountManagementActionsSupported::orgMatrixCrossSigningReset),
            "AccountManagementActionsSupported.orgMatrixCrossSigningReset");
  EXPECT_EQ(fromWire<AccountManagementActionsSupported>("org.matrix.account_deactivate"),
            AccountManagementActionsSupported::orgMatrixAccountDeactivate);
}

// The order is fixed and not alphabetical: "type", then "session", then the keys of the derived
// class, so "session" precedes "password". Unset optional keys are left out rather than written as
// null.
TEST(AuthenticationRecordsTest, WriteBaseKeysFirstAndOptionalOnesOnlyWhenSet) {
  struct Case {
    std::string name;
    // Pointers to the const base let all kinds share one table, which requires write() to be a
    // const member.
    std::shared_ptr<const AuthenticationData> auth;
    std::string expected;
  };
  // The base class is given its type by the caller, and std::nullopt leaves the key out. The
  // password and e-mail classes take no type argument and supply "m.login.password" and
  // "m.login.email.identity" themselves.
  const std::vector<Case> cases = {
      {"dummy stage", std::make_shared<AuthenticationData>("m.login.dummy", "sess"),
       R"({"type":"m.login.dummy","session":"sess"})"},
      {"session alone, after a browser stage", std::make_shared<AuthenticationData>(std::nullopt, "sess"),
       R"({"session":"sess"})"},
      {"password", std::make_shared<AuthenticationPassword>("pw", AuthenticationUserIdentifier("@a:x"), "sess"),
       R"({"type":"m.login.password","session":"sess","password":"pw","identifier":{"type":"m.id.user","user":"@a:x"}})"},
      {"password without session", std::make_shared<AuthenticationPassword>("pw", AuthenticationUserIdentifier("@a:x")),
       R"({"type":"m.login.password","password":"pw","identifier":{"type":"m.id.user","user":"@a:x"}})"},
      {"e-mail", std::make_shared<AuthenticationThreePidCreds>(ThreepidCreds{"sid1", "secret"}, "sess"),
       R"({"type":"m.login.email.identity","session":"sess","threepid_creds":{"sid":"sid1","client_secret":"secret"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.auth->write().dump(), c.expected);  // through the base: virtual
  }
  // Identifiers are likewise written through their base. The third-party kind emits "type",
  // "medium", "address" in that order and leaves the leading + of the number as it is.
  const std::unique_ptr<AuthenticationIdentifier> phone =
      std::make_unique<AuthenticationThirdPartyIdentifier>("msisdn", "+4912345");
  EXPECT_EQ(phone->write().dump(), R"({"type":"m.id.thirdparty","medium":"msisdn","address":"+4912345"})");
}

}  // namespace
}  // namespace matrix
