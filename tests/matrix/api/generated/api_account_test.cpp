/*
 * Checks the account calls of the Matrix client API against a test server: what they send, and
 * which records or exceptions the answers turn into. accountRows() is one table run twice, with a
 * token and without, where a row's auth mode decides whether the call refuses or goes ahead. A
 * second table lists answers that break their record, while uploads, the authentication challenge
 * and the comparing of capabilities have tests of their own. kPasswordStage and kCapabilities are
 * shared, so changing either one affects expectations in several places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::BrokenAnswerCase;
using tandrel::testing::runBrokenAnswerCases;
using tandrel::testing::EndpointCase;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// Adds nothing to the fixture, from which the server and api used below are inherited; it only
// gives these tests their own suite name.
class ApiAccountTest : public tandrel::testing::MatrixApiFixture {};

// The password stage for a second attempt. Its session "s1" is written out again in the expected
// bodies of the table and in the challenge test, so the three must change together.
const auto kPasswordStage = std::make_shared<const AuthenticationPassword>(
    "old", AuthenticationUserIdentifier("@alice:example.org"), "s1");

// Mixes known capabilities with one unknown key, org.example.custom, and leaves m.set_displayname
// out on purpose: one row checks that a missing capability stays empty. The broken-answer cases
// add or replace single keys in copies of it.
const json kCapabilities = {
    {"m.change_password", {{"enabled", false}}},
    {"m.room_versions",
     {{"default", "10"}, {"available", {{"10", "stable"}, {"org.example.x", "unstable"}}}}},
    {"m.profile_fields", {{"enabled", true}, {"disallowed", {"displayname"}}}},
    {"m.account_moderation", {{"lock", true}}},
    {"org.example.custom", {{"anything", {1, 2}}}},
};

// An operation's row, and what it does without a token: refuse to run
// (required), or go without the header (whenSet, none).
struct AccountRow {
  EndpointCase endpoint;
  // A row that leaves this out is taken as required, so an operation that may run without a token
  // has to name its mode, or the test without a token will expect a StateError from it.
  AuthMode auth = AuthMode::required;
};

// Every operation: what it sends and what it reads.
std::vector<AccountRow> accountRows() {
  // Each row pairs a request with the answer the server gives, and its call lambda both makes the
  // request and checks the value read back. The lambdas take the api as a parameter and capture
  // nothing, so the rows can be built before any fixture exists.
  return {
      {.endpoint = {.name = "changePassword on the first attempt sends only the new password",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/account/password",
                    .body = R"({"new_password":"n3w"})",
                    .call = [](MatrixApi& api) { runUntilComplete(api.changePassword("n3w")); }},
       .auth = AuthMode::whenSet},
      {.endpoint =
           {.name = "changePassword with the old password",
            .method = "POST",
            .rawPath = "/_matrix/client/v3/account/password",
            .body =
                R"({"auth":{"type":"m.login.password","session":"s1","password":"old",)"
                R"("identifier":{"type":"m.id.user","user":"@alice:example.org"}},"new_password":"n3w"})",
            .call =
                [](MatrixApi& api) {
                  // The same operation as the row above with a stage added: the body gains an
                  // "auth" object holding the type, session, password and user identifier, while
                  // the new password stays beside it at the top level.
                  runUntilComplete(api.changePassword("n3w", kPasswordStage));
                }},
       .auth = AuthMode::whenSet},
      {.endpoint = {.name = "deactivateAccount on the first attempt",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/account/deactivate",
                    .body = R"({"erase":true})",
                    .answer = {{"id_server_unbind_result", "success"}},
                    .call =
                        [](MatrixApi& api) {
                          // The call passes no argument, yet the expected body carries "erase" as
                          // true, so this row pins the default that is sent for a caller who says
                          // nothing about erasing.
                          const auto result = runUntilComplete(api.deactivateAccount());
                          EXPECT_EQ(result, IdServerUnbindResult::success);
                        }},
       .auth = AuthMode::whenSet},
      {.endpoint =
           {.name = "deactivateAccount with a password stage",
            .method = "POST",
            .rawPath = "/_matrix/client/v3/account/deactivate",
            .body =
                R"({"auth":{"type":"m.login.password","session":"s1","password":"old",)"
                R"("identifier":{"type":"m.id.user","user":"@alice:example.org"}},"erase":true})",
            .answer = {{"id_server_unbind_result", "no-support"}},
            .call =
                [](MatrixApi& api) {
                  const auto result = runUntilComplete(api.deactivateAccount(kPasswordStage));
                  // The answer's text is "no-support" with a hyphen, while the enumerator is
                  // noSupport, so this checks the mapping between them and not just a matching
                  // name.
                  EXPECT_EQ(result, IdServerUnbindResult::noSupport);
                }},
       .auth = AuthMode::whenSet},
      {.endpoint =
           {.name = "add3PID with the e-mail stage",
            .method = "POST",
            .rawPath = "/_matrix/client/v3/account/3pid/add",
            .body =
                R"({"auth":{"type":"m.login.email.identity","session":"s2","threepid_creds":{"sid":"sid1","client_secret":"c"}},)"
                R"("client_secret":"c","sid":"sid1"})",
            .call =
                [](MatrixApi& api) {
                  // The secret "c" and the id "sid1" are sent twice: inside the stage as its
                  // threepid_creds, and at the top level as the operation's own parameters. The
                  // session "s2" belongs to the stage only.
                  runUntilComplete(api.add3PID("c", "sid1",
                                               std::make_shared<AuthenticationThreePidCreds>(
                                                   ThreepidCreds{"sid1", "c"}, "s2")));
                }}},
      {.endpoint = {.name = "add3PID on the first attempt",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/account/3pid/add",
                    .body = R"({"client_secret":"c","sid":"sid1"})",
                    .call = [](MatrixApi& api) { runUntilComplete(api.add3PID("c", "sid1")); }}},
      {.endpoint = {.name = "getAccount3PIDs",
                    .method = "GET",
                    .rawPath = "/_matrix/client/v3/account/3pid",
                    .answer = {{"threepids",
                                {{{"added_at", 1535176800000},
                                  {"address", "alice@example.org"},
                                  {"medium", "email"},
                                  {"validated_at", 1535176800001}},
                                 {{"added_at", 1},
                                  {"address", "+441234"},
                                  {"medium", "msisdn"},
                                  {"validated_at", 2}}}}},
                    .call =
                        [](MatrixApi& api) {
                          const auto ids = runUntilComplete(api.getAccount3PIDs());
                          // ASSERT_TRUE leaves only this lambda, not the whole test, but that is
                          // enough to keep the next line from reading through an empty optional.
                          ASSERT_TRUE(ids.has_value());
                          // The two times of the first entry differ by one, so swapping added_at
                          // and validated_at would show. They are also far above 2147483647, so a
                          // reader that narrowed them to 32 bits would fail here.
                          EXPECT_EQ(*ids,
                                    (std::vector<ThirdPartyIdentifier>{
                                        {1535176800000, "alice@example.org",
                                         ThirdPartyIdentifierMedium::email, 1535176800001},
                                        {1, "+441234", ThirdPartyIdentifierMedium::msisdn, 2}}));
                        }}},
      {.endpoint = {.name = "getAccount3PIDs without threepids gives nothing",
                    .method = "GET",
                    .rawPath = "/_matrix/client/v3/account/3pid",
                    .call =
                        [](MatrixApi& api) {
                          const auto ids = runUntilComplete(api.getAccount3PIDs());
                          // An answer without the key gives an empty optional, which callers can
                          // tell from the next row, where the key is there and the list has no
                          // entries.
                          EXPECT_FALSE(ids.has_value());
                        }}},
      {.endpoint = {.name = "getAccount3PIDs with an empty list",
                    .method = "GET",
                    .rawPath = "/_matrix/client/v3/account/3pid",
                    .answer = {{"threepids", json::array()}},
                    .call =
                        [](MatrixApi& api) {
                          const auto ids = runUntilComplete(api.getAccount3PIDs());
                          ASSERT_TRUE(ids.has_value());
                          EXPECT_TRUE(ids->empty());
                        }}},
      {.endpoint = {.name = "delete3pidFromAccount, success",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/account/3pid/delete",
                    .body = R"({"address":"alice@example.org","medium":"email"})",
                    .answer = {{"id_server_unbind_result", "success"}},
                    .call =
                        [](MatrixApi& api) {
                          // The medium goes out as the text "email", the same word getAccount3PIDs
                          // reads; the next row does the same for "msisdn".
                          const auto r = runUntilComplete(api.delete3pidFromAccount(
                              "alice@example.org", ThirdPartyIdentifierMedium::email));
                          EXPECT_EQ(r, IdServerUnbindResult::success);
                        }}},
      {.endpoint = {.name = "delete3pidFromAccount, no support",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/account/3pid/delete",
                    .body = R"({"address":"+441234","medium":"msisdn"})",
                    .answer = {{"id_server_unbind_result", "no-support"}},
                    .call =
                        [](MatrixApi& api) {
                          const auto r = runUntilComplete(api.delete3pidFromAccount(
                              "+441234", ThirdPartyIdentifierMedium::msisdn));
                          EXPECT_EQ(r, IdServerUnbindResult::noSupport);
                        }}},
      {.endpoint =
           {.name = "requestTokenToRegisterEmail never sends the token",
            .method = "POST",
            .rawPath = "/_matrix/client/v3/register/email/requestToken",
            .body = R"({"client_secret":"s3cr3t","email":"alice@example.org","send_attempt":2})",
            .authorization = std::nullopt,
            .answer = {{"sid", "123abc"},
                       {"submit_url", "https://example.org/path/to/submitToken"}},
            .call =
                [](MatrixApi& api) {
                  // This row expects no authorization header even when the api has a token, which
                  // is why it sets authorization to std::nullopt itself and does not leave that to
                  // the test without a token.
                  const auto answer = runUntilComplete(
                      api.requestTokenToRegisterEmail("s3cr3t", "alice@example.org", 2));
                  EXPECT_EQ(answer.sid, "123abc");
                  ASSERT_TRUE(answer.submitUrl.has_value());
                  EXPECT_EQ(answer.submitUrl->host(), "example.org");
                  // Writing the record back gives the same two keys, which shows that the parsed
                  // address keeps its text unchanged on the way through.
                  EXPECT_EQ(
                      record::write(answer).dump(),
                      R"({"sid":"123abc","submit_url":"https://example.org/path/to/submitToken"})");
                }},
       .auth = AuthMode::none},
      {.endpoint =
           {.name = "requestTokenToResetPasswordEmail never sends the token",
            .method = "POST",
            .rawPath = "/_matrix/client/v3/account/password/email/requestToken",
            .body = R"({"client_secret":"s3cr3t","email":"alice@example.org","send_attempt":1})",
            .authorization = std::nullopt,
            .answer = {{"sid", "456"}},
            .call =
                [](MatrixApi& api) {
                  const auto answer = runUntilComplete(
                      api.requestTokenToResetPasswordEmail("s3cr3t", "alice@example.org", 1));
                  // The answer has no submit_url, which leaves the second member empty and is no
                  // error; a missing sid, in contrast, fails the call, as the broken-answer cases
                  // show.
                  EXPECT_EQ(answer, (RequestTokenResponse{"456", std::nullopt}));
                }},
       .auth = AuthMode::none},
      {.endpoint =
           {.name = "getCapabilities",
            .method = "GET",
            .rawPath = "/_matrix/client/v3/capabilities",
            .answer = {{"capabilities", kCapabilities}},
            .call =
                [](MatrixApi& api) {
                  const auto c = runUntilComplete(api.getCapabilities());
                  EXPECT_EQ(c.mChangePassword, BooleanCapability{false});
                  ASSERT_TRUE(c.mRoomVersions.has_value());
                  EXPECT_EQ(c.mRoomVersions->defaultVersion, "10");
                  EXPECT_EQ(c.mRoomVersions->available,
                            (std::map<std::string, RoomVersionAvailable>{
                                {"10", RoomVersionAvailable::stable},
                                {"org.example.x", RoomVersionAvailable::unstable}}));
                  // The answer names only a "disallowed" list, so the first member stays empty. An
                  // absent list is not turned into an empty one.
                  EXPECT_EQ(c.mProfileFields,
                            (ProfileFieldsCapability{
                                std::nullopt, std::vector<std::string>{"displayname"}, true}));
                  EXPECT_EQ(c.mAccountModeration,
                            (AccountModerationCapability{true, std::nullopt}));
                  // The answer has no m.set_displayname. That is kept apart from a capability that
                  // is present and switched off, as m.change_password is above.
                  EXPECT_FALSE(c.mSetDisplayname.has_value());
                  // The unknown capability is kept and written ahead of the known ones.
                  EXPECT_EQ(
                      record::write(c).dump(),
                      R"({"org.example.custom":{"anything":[1,2]},"m.account_moderation":{"lock":true},)"
                      R"("m.change_password":{"enabled":false},"m.profile_fields":{"disallowed":["displayname"],"enabled":true},)"
                      R"("m.room_versions":{"available":{"10":"stable","org.example.x":"unstable"},"default":"10"}})");
                }}},
      {.endpoint = {.name = "getConfig",
                    .method = "GET",
                    .rawPath = "/_matrix/media/v3/config",
                    .answer = {{"m.upload.size", 50000000}},
                    .call =
                        [](MatrixApi& api) {
                          const auto config = runUntilComplete(api.getConfig());
                          EXPECT_EQ(config.mUploadSize, 50000000);
                        }}},
      {.endpoint = {.name = "getConfigAuthed without a limit",
                    .method = "GET",
                    .rawPath = "/_matrix/client/v1/media/config",
                    .call =
                        [](MatrixApi& api) {
                          const auto config = runUntilComplete(api.getConfigAuthed());
                          EXPECT_FALSE(config.mUploadSize.has_value());
                          // A missing limit is left out when written, so the record gives "{}" and
                          // not a key with a null value.
                          EXPECT_EQ(record::write(config).dump(), "{}");
                        }}},
      {.endpoint = {.name = "requestOpenIdToken keeps the user id in one segment",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/user/"
                               "%40al%2Fice%3Fx%23%25%20%C3%A9%3Aexample.org/openid/request_token",
                    .body = "{}",
                    .answer = {{"access_token", "SomeT0kenHere"},
                               {"expires_in", 3600},
                               {"matrix_server_name", "example.org"},
                               {"token_type", "Bearer"}},
                    .call =
                        [](MatrixApi& api) {
                          // The user id must stay one path segment. Left as they are, "/" would
                          // start a new segment, "?" the query and "#" the fragment, so they
                          // become %2F, %3F and %23. The "%" itself becomes %25, so that it is not
                          // taken for the start of an escape, and the two UTF-8 bytes of the
                          // accented letter become %C3%A9.
                          const auto credentials = runUntilComplete(
                              api.requestOpenIdToken("@al/ice?x#% \xc3\xa9:example.org",
                                                     nlohmann::ordered_json::object()));
                          EXPECT_EQ(credentials, (OpenIdCredentials{"SomeT0kenHere", 3600,
                                                                    "example.org", "Bearer"}));
                        }}},
      {.endpoint = {.name = "requestOpenIdToken sends its body unchanged",
                    .method = "POST",
                    .rawPath = "/_matrix/client/v3/user/%40a%3Ax/openid/request_token",
                    .body = R"({"z":1,"a":[true]})",
                    .answer = {{"access_token", "t"},
                               {"expires_in", 1},
                               {"matrix_server_name", "x"},
                               {"token_type", "Bearer"}},
                    .call =
                        [](MatrixApi& api) {
                          // An ordered_json keeps its keys as inserted, so "z" stays ahead of "a".
                          // The plain json type sorts its keys and would send "a" first, which is
                          // not the body the caller gave.
                          runUntilComplete(api.requestOpenIdToken(
                              "@a:x", nlohmann::ordered_json{{"z", 1}, {"a", {true}}}));
                        }}},
  };
}

TEST_F(ApiAccountTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  // Each row is run in a call of its own, as a list of one, so that its auth mode can stay beside
  // the endpoint and be ignored here.
  for (const auto& row : accountRows())
    tandrel::testing::runEndpointCases(server, api, {row.endpoint});
}

TEST_F(ApiAccountTest, WithoutATokenTheRequiredModeSendsNothingAndTheOthersGoWithoutIt) {
  // Takes the token away for the whole test; the rows then differ only in what their mode makes of
  // its absence.
  api.bearerToken.reset();
  server.allowUnmatchedRequests();
  // The row is copied and not bound by reference, because the loop changes its token and expected
  // header.
  for (auto [c, auth] : accountRows()) {
    SCOPED_TRACE(c.name);
    c.token = std::nullopt;
    if (auth == AuthMode::required) {
      // The count is compared with the one before the call, and not with zero, because earlier
      // rows that may run without a token have already reached the server.
      const auto before = server.requests().size();
      // The refusal must come from the client itself: this branch sets up no answer for the call,
      // and the next line checks that no request was recorded.
      EXPECT_THROW(c.call(api), async::StateError);
      EXPECT_EQ(server.requests().size(), before);
    } else {
      // A row of mode whenSet describes a request with a token, so its expected header is cleared
      // here. For mode none it was empty already.
      c.authorization = std::nullopt;
      tandrel::testing::runEndpointCases(server, api, {c});
    }
  }
}

TEST_F(ApiAccountTest, AnInteractiveAuthenticationChallengeComesBackAsMatrixException) {
  const json challenge = {{"session", "s1"},
                          {"flows", {{{"stages", {"m.login.password"}}}}},
                          {"params", json::object()},
                          {"completed", json::array()}};
  auto& route = server.on("POST", "/_matrix/client/v3/account/deactivate").reply(401, challenge);
  // A second reply on the same route: the first request gets the 401 challenge and the one after
  // it the 200, so the order of the two reply calls matters.
  route.reply(200, {{"id_server_unbind_result", "success"}});

  const auto asked = failureOf<MatrixException>(api.deactivateAccount());
  EXPECT_TRUE(asked.requireAdditionalAuthentication());
  EXPECT_EQ(asked.session(), "s1");
  // The nested braces stand for a list of one flow, whose stages are a list of one name.
  EXPECT_EQ(asked.authenticationFlows(), (std::vector<AuthenticationFlow>{{{"m.login.password"}}}));
  // The second attempt succeeds with the stage made at the top of the file. Its session is not
  // taken from the challenge, so both must say "s1".
  EXPECT_EQ(runUntilComplete(api.deactivateAccount(kPasswordStage)), IdServerUnbindResult::success);
  // Looks at what was really sent, since the 200 would come back whatever the body held.
  EXPECT_EQ(route.lastRequest().bodyJson()["auth"]["session"], "s1");
}

TEST_F(ApiAccountTest, UploadContentSendsTheRawBytes) {
  auto& route = server.on("POST", "/_matrix/media/v3/upload")
                    .reply(200, {{"content_uri", "mxc://example.org/AQwafuaFswefuhsfAFAgsw"}});
  // The zero byte would cut the body short if it were handled as a C string, and 0x89 and 0xff are
  // not valid UTF-8 here, so treating the bytes as text would show as well.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x00, 0xff};

  const Uri address = runUntilComplete(api.uploadContent(png, "image/png", "my picture+1 é.png"));
  EXPECT_EQ(address.toString(), "mxc://example.org/AQwafuaFswefuhsfAFAgsw");
  EXPECT_EQ(route.lastRequest().body, png);
  EXPECT_EQ(route.lastRequest().header("content-type"), "image/png");
  EXPECT_EQ(route.lastRequest().header("authorization"), "Bearer secret-token");
  // The query uses form encoding, unlike the path of requestOpenIdToken: a blank becomes "+" and
  // not %20, and a real plus sign must therefore become %2B. The next line decodes the query again
  // and gets the original name.
  EXPECT_EQ(route.lastRequest().rawQuery, "filename=my+picture%2B1+%C3%A9.png");
  EXPECT_EQ(route.lastRequest().query("filename"), "my picture+1 \xc3\xa9.png");

  // Neither type nor name: no content type and no "filename" key.
  runUntilComplete(api.uploadContent(Bytes{}));
  // The second upload replaces lastRequest(), so these lines speak of the empty upload. Leaving
  // the type out sends no header at all, not an empty one.
  EXPECT_FALSE(route.lastRequest().header("content-type").has_value());
  EXPECT_TRUE(route.lastRequest().body.empty());
  EXPECT_EQ(route.lastRequest().rawQuery, "");
  EXPECT_FALSE(route.lastRequest().query("filename").has_value());

  // The first address parses well but has another scheme. The second shows that the scheme is
  // matched exactly as written: "MXC" in capitals is turned down too.
  for (const json& answer :
       {json{{"content_uri", "https://example.org/file"}}, json{{"content_uri", "MXC://x/y"}}}) {
    // Setting up the same method and path again makes the newest answer count for the next upload,
    // which the checks below rely on as well.
    server.on("POST", "/_matrix/media/v3/upload").reply(200, answer);
    EXPECT_STREQ(failureOf<Exception>(api.uploadContent(png)).what(), "Uri not an mxc URI");
  }
  server.on("POST", "/_matrix/media/v3/upload").reply(200, {{"content_uri", 5}});
  // A content_uri that is a number fails as a TypeError while the answer is being read, not with
  // the message about the scheme.
  EXPECT_THROW(runUntilComplete(api.uploadContent(png)), TypeError);
  server.on("POST", "/_matrix/media/v3/upload").reply(413, {{"errcode", "M_TOO_LARGE"}});
  // A status of 413 with an errcode becomes a MatrixException whose error() is read from the
  // body's code.
  EXPECT_EQ(failureOf<MatrixException>(api.uploadContent(png)).error(), MatrixError::M_TOO_LARGE);
}

TEST_F(ApiAccountTest, AnswersThatBreakTheirRecordFailTheCall) {
  using Call = std::function<void(MatrixApi&)>;
  // These calls drop their results: with a broken answer the read has to throw, so there is
  // nothing to look at.
  const Call threepids = [](MatrixApi& api) { runUntilComplete(api.getAccount3PIDs()); };
  const Call unbind = [](MatrixApi& api) {
    runUntilComplete(api.delete3pidFromAccount("a@x", ThirdPartyIdentifierMedium::email));
  };
  const Call token = [](MatrixApi& api) {
    runUntilComplete(api.requestTokenToRegisterEmail("s", "a@x", 1));
  };
  const Call capabilities = [](MatrixApi& api) { runUntilComplete(api.getCapabilities()); };
  const Call config = [](MatrixApi& api) { runUntilComplete(api.getConfig()); };
  const Call openId = [](MatrixApi& api) { runUntilComplete(api.requestOpenIdToken("@a:x", {})); };
  // A valid entry from which the cases derive their broken ones, so that each differs from it in a
  // single field.
  const json email = {
      {"added_at", 1}, {"address", "a@x"}, {"medium", "email"}, {"validated_at", 2}};
  // Takes the object by value and returns the changed copy, so email and kCapabilities stay whole
  // for the cases that follow. A key that exists is replaced, and one that does not is added.
  const auto with = [](json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
  };

  // Each case gives a label, the method and path, the answer, the call to make and the message
  // expected. The first puts a good entry ahead of the bad one: an unknown medium must fail the
  // call and not return the list without that entry.
  const std::vector<BrokenAnswerCase> cases = {
      {"an unknown medium fails the whole list",
       "GET",
       "/_matrix/client/v3/account/3pid",
       {{"threepids", {email, with(email, "medium", "pigeon")}}},
       threepids,
       "unknown medium \"pigeon\""},
      {"a time that is a fraction",
       "GET",
       "/_matrix/client/v3/account/3pid",
       {{"threepids", {with(email, "validated_at", 2.5)}}},
       threepids,
       "\"validated_at\" must be an integer"},
      {"threepids that are no list",
       "GET",
       "/_matrix/client/v3/account/3pid",
       {{"threepids", email}},
       threepids,
       "\"threepids\" must be a list"},
      {"an unknown unbind result",
       "POST",
       "/_matrix/client/v3/account/3pid/delete",
       {{"id_server_unbind_result", "maybe"}},
       unbind,
       "unknown unbind result \"maybe\""},
      {"no unbind result", "POST", "/_matrix/client/v3/account/3pid/delete", json::object(), unbind,
       "\"id_server_unbind_result\" is missing"},
      {"no sid",
       "POST",
       "/_matrix/client/v3/register/email/requestToken",
       {{"submit_url", "https://x"}},
       token,
       "\"sid\" is missing"},
      {"no capabilities", "GET", "/_matrix/client/v3/capabilities", json::object(), capabilities,
       "\"capabilities\" is missing"},
      {"an unknown room version stability",
       "GET",
       "/_matrix/client/v3/capabilities",
       {{"capabilities",
         with(kCapabilities, "m.room_versions",
              {{"default", "10"}, {"available", {{"10", "stable"}, {"11", "beta"}}}})}},
       capabilities,
       "unknown stability \"beta\""},
      {"a boolean capability without its flag",
       "GET",
       "/_matrix/client/v3/capabilities",
       {{"capabilities", with(kCapabilities, "m.set_displayname", json::object())}},
       capabilities,
       "\"enabled\" is missing"},
      {"a capability that is no object",
       "GET",
       "/_matrix/client/v3/capabilities",
       {{"capabilities", with(kCapabilities, "m.get_login_token", true)}},
       capabilities,
       "\"m.get_login_token\" must be an object"},
      {"profile fields that are not all text",
       "GET",
       "/_matrix/client/v3/capabilities",
       {{"capabilities",
         with(kCapabilities, "m.profile_fields", {{"enabled", true}, {"allowed", {"a", 1}}})}},
       capabilities,
       "\"allowed\" must be a string"},
      {"an upload size that is text",
       "GET",
       "/_matrix/media/v3/config",
       {{"m.upload.size", "50"}},
       config,
       "\"m.upload.size\" must be an integer"},
      {"an OpenID token without expiry",
       "POST",
       "/_matrix/client/v3/user/%40a%3Ax/openid/request_token",
       {{"access_token", "t"}, {"matrix_server_name", "x"}, {"token_type", "Bearer"}},
       openId,
       "\"expires_in\" is missing"},
  };
  runBrokenAnswerCases(server, api, cases);

  // An address that does not parse fails the read too.
  server.on("POST", "/_matrix/client/v3/register/email/requestToken")
      .reply(200, {{"sid", "1"}, {"submit_url", "http://[::1"}});
  // The submit_url is text, as the record asks, but the bracket of its IPv6 host is never closed.
  // The failure is therefore a UriFormatException and is checked apart from the table.
  EXPECT_THROW(token(api), UriFormatException);
}

TEST_F(ApiAccountTest, CapabilitiesCompareWithoutTheirUnknownKeys) {
  const auto a = record::read<Capabilities>(kCapabilities);
  auto other = kCapabilities;
  // The two records now differ in an unknown key only and must still be equal, although writing
  // them would give different texts.
  other["org.example.other"] = 1;
  EXPECT_EQ(a, record::read<Capabilities>(other));
  // Turns a known flag from false to true, which must make the records unequal. Without this step,
  // a comparison that is true for everything would pass the test.
  other["m.change_password"]["enabled"] = true;
  EXPECT_NE(a, record::read<Capabilities>(other));
  EXPECT_EQ(toString(RoomVersionAvailable::unstable), "RoomVersionAvailable.unstable");
  // toString gives the names of the type and the enumerator, not the text used in answers:
  // noSupport here, but "no-support" on the wire.
  EXPECT_EQ(toString(IdServerUnbindResult::noSupport), "IdServerUnbindResult.noSupport");
  EXPECT_EQ(toString(ThirdPartyIdentifierMedium::msisdn), "ThirdPartyIdentifierMedium.msisdn");
}

}  // namespace
}  // namespace matrix
