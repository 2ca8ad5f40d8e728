/*
 * Checks the push rule and pusher calls of MatrixApi at the HTTP level. One table pairs calls with
 * the exact path, query, headers and body they must produce, a second test puts four operations
 * through the same failures, and a third feeds damaged lists to getPushers. The pattern is the
 * same throughout: set the answer on the fixture's server, run the call to its end, then look at
 * the recorded request, the result or the exception. Within a test the server and api objects are
 * shared by all steps, so a changed token, homeserver or answer stays in force until it is set
 * again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/matrix_api.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::Answer;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

class PushRulesApiTest : public tandrel::testing::MatrixApiFixture {};

// Turns a future with a result into one without, so that getPushers fits the same std::function
// type as the other operations. The parameter is taken by value because a coroutine keeps its
// parameters in its frame; a reference could dangle once the coroutine is suspended and the
// caller's temporary is gone.
template <class T>
async::Future<void> discard(async::Future<T> future) {
  // Just the value is dropped. An exception from the await still reaches whoever waits on the
  // returned future, which the failure test depends on.
  co_await future;
}

// Must remain a pusher that parses: the malformed-list test damages copies of it, and a fault in
// the original would make those cases fail for the wrong reason.
const json kPusherJson = {{"app_id", "net.example.app"},
                          {"pushkey", "key/with+chars=="},
                          {"app_display_name", "Example"},
                          {"data", {{"format", "event_id_only"}, {"url", "https://push.example.org/notify"}}},
                          {"device_display_name", "Phone"},
                          {"kind", "http"},
                          {"lang", "en"}};

TEST_F(PushRulesApiTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  struct Row {
    std::string name;
    std::string method;
    // Still percent-encoded, and used both to register the route and to compare with the path
    // received.
    std::string rawPath;
    std::vector<std::string> segments;   // decoded, as the server sees them
    // An empty string is a query that is present but empty, as setPushRule sends; std::nullopt is
    // no query at all.
    std::optional<std::string> rawQuery;
    std::optional<std::string> body;     // nothing: no body and no content type
    json answer;
    std::function<void(MatrixApi&)> callAndCheck;
  };
  // The path must escape all of its reserved characters except the exclamation mark. None of them
  // needs escaping in JSON, so the first row can paste it straight into the expected body.
  const std::string odd = "!room/with#odd chars?:example.org";
  const std::string prefix = "/_matrix/client/v3/pushrules/global/";
  const std::vector<Row> rows = {
      {"setPushRule with conditions, rule id with reserved characters",
       "PUT", prefix + "override/!room%2Fwith%23odd%20chars%3F%3Aexample.org",
       {"_matrix", "client", "v3", "pushrules", "global", "override", odd},
       "",
       R"({"actions":[],"conditions":[{"key":"room_id","kind":"event_match","pattern":")" + odd + R"("}]})",
       json::object(),
       [&](MatrixApi& api) {
         runUntilComplete(api.setPushRule(PushRuleKind::override, odd, {},
                                          std::vector<PushCondition>{{.key = "room_id", .kind = "event_match", .pattern = odd}}));
       }},
      {"setPushRule without conditions sends only the actions",
       "PUT", prefix + "content/my%20rule%2F100%25",
       {"_matrix", "client", "v3", "pushrules", "global", "content", "my rule/100%"},
       "",
       R"({"actions":["notify",{"set_tweak":"sound","value":"default"},"org.example.unknown"]})",
       json::object(),
       [](MatrixApi& api) {
         // Strings and objects may be mixed, and their order is kept. The inner braces hold two
         // pairs that start with a string, so they become one JSON object and not a list of lists.
         runUntilComplete(api.setPushRule(PushRuleKind::content, "my rule/100%",
                                          {"notify", {{"set_tweak", "sound"}, {"value", "default"}}, "org.example.unknown"}));
       }},
      {"setPushRule room rule with a non-ASCII room id",
       "PUT", prefix + "room/!caf%C3%A9%3A%E4%BE%8B.org",
       {"_matrix", "client", "v3", "pushrules", "global", "room", "!caf\xc3\xa9:\xe4\xbe\x8b.org"},
       "",
       R"({"actions":[],"conditions":[]})",
       json::object(),
       [](MatrixApi& api) {
         // An empty vector sends "conditions":[], while the row above passes no conditions and has
         // no such key. The id is escaped byte by byte: the accented letter gives two escapes and
         // the next character three, %E4%BE%8B.
         runUntilComplete(api.setPushRule(PushRuleKind::room, "!caf\xc3\xa9:\xe4\xbe\x8b.org", {},
                                          std::vector<PushCondition>{}));
       }},
      {"setPushRuleEnabled false",
       "PUT", prefix + "override/.m.rule.master/enabled",
       {"_matrix", "client", "v3", "pushrules", "global", "override", ".m.rule.master", "enabled"},
       std::nullopt,
       R"({"enabled":false})",
       json::object(),
       [](MatrixApi& api) { runUntilComplete(api.setPushRuleEnabled(PushRuleKind::override, ".m.rule.master", false)); }},
      {"setPushRuleEnabled true for a sender rule",
       "PUT", prefix + "sender/%40user%2Fa%3Aexample.org/enabled",
       {"_matrix", "client", "v3", "pushrules", "global", "sender", "@user/a:example.org", "enabled"},
       std::nullopt,
       R"({"enabled":true})",
       json::object(),
       [](MatrixApi& api) { runUntilComplete(api.setPushRuleEnabled(PushRuleKind::sender, "@user/a:example.org", true)); }},
      {"deletePushRule",
       "DELETE", prefix + "underride/a%23b%3Fc%20d",
       {"_matrix", "client", "v3", "pushrules", "global", "underride", "a#b?c d"},
       std::nullopt,
       std::nullopt,
       json::object(),
       [](MatrixApi& api) { runUntilComplete(api.deletePushRule(PushRuleKind::underride, "a#b?c d")); }},
      {"getPushers with one pusher",
       "GET", "/_matrix/client/v3/pushers",
       {"_matrix", "client", "v3", "pushers"},
       std::nullopt,
       std::nullopt,
       json{{"pushers", {kPusherJson}}},
       [](MatrixApi& api) {
         const auto pushers = runUntilComplete(api.getPushers());
         // A failed ASSERT returns from this lambda alone, and the row loop goes on. These two
         // come first because front() must not be called on a missing or empty list.
         ASSERT_TRUE(pushers.has_value());
         ASSERT_EQ(pushers->size(), 1u);
         EXPECT_EQ(pushers->front(), record::read<Pusher>(kPusherJson));
         // The comparison above uses the same reader on both sides and would miss a field that it
         // reads wrongly, so two fields are also checked against literal text.
         EXPECT_EQ(pushers->front().pushkey, "key/with+chars==");
         EXPECT_EQ(pushers->front().data.url->toString(), "https://push.example.org/notify");
       }},
      {"getPushers with an empty list",
       "GET", "/_matrix/client/v3/pushers",
       {"_matrix", "client", "v3", "pushers"},
       std::nullopt,
       std::nullopt,
       json{{"pushers", json::array()}},
       [](MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.getPushers()), std::vector<Pusher>{}); }},
      {"getPushers without a list",
       "GET", "/_matrix/client/v3/pushers",
       {"_matrix", "client", "v3", "pushers"},
       std::nullopt,
       std::nullopt,
       json::object(),
       [](MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.getPushers()), std::nullopt); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held by reference so that calls() and lastRequest() look at the route the server updates and
    // not at a copy made before the call.
    auto& route = server.on(row.method, row.rawPath).reply(200, row.answer).expectCalls(1);
    row.callAndCheck(api);
    // Ends the test when no request arrived, since lastRequest() would then have nothing to
    // describe.
    ASSERT_EQ(route.calls(), 1);
    const auto& sent = route.lastRequest();
    EXPECT_EQ(sent.path, row.rawPath);
    EXPECT_EQ(sent.pathSegments(), row.segments);
    EXPECT_EQ(sent.rawQuery, row.rawQuery);
    EXPECT_EQ(sent.header("authorization"), "Bearer secret-token");
    if (row.body) {
      // Compared as text, so key order counts: nlohmann::json sorts keys, which puts actions
      // before conditions.
      EXPECT_EQ(sent.bodyText(), *row.body);
      EXPECT_EQ(sent.header("content-type"), "application/json");
    } else {
      EXPECT_TRUE(sent.body.empty());
      EXPECT_FALSE(sent.header("content-type").has_value());
    }
  }
}

// Every operation, as a call that takes nothing from its answer.
std::vector<std::pair<std::string, std::function<async::Future<void>(MatrixApi&)>>> everyOperation() {
  // The rule calls share the kind room and the id !r:x because the failure test prepares answers
  // for those paths alone. An operation with another path needs that path added there as well.
  return {
      {"setPushRule", [](MatrixApi& api) { return api.setPushRule(PushRuleKind::room, "!r:x", {"notify"}); }},
      {"setPushRuleEnabled", [](MatrixApi& api) { return api.setPushRuleEnabled(PushRuleKind::room, "!r:x", true); }},
      {"deletePushRule", [](MatrixApi& api) { return api.deletePushRule(PushRuleKind::room, "!r:x"); }},
      {"getPushers", [](MatrixApi& api) { return discard(api.getPushers()); }},
  };
}

TEST_F(PushRulesApiTest, FailuresOfEveryOperation) {
  // Every path of these operations answers alike.
  const auto answerAll = [this](const Answer& answer) {
    // Three paths times three methods give nine routes, of which the four operations use four.
    // Registering them all saves tying each operation to its route.
    for (const auto* path : {"/_matrix/client/v3/pushrules/global/room/!r%3Ax",
                             "/_matrix/client/v3/pushrules/global/room/!r%3Ax/enabled", "/_matrix/client/v3/pushers"}) {
      for (const auto* method : {"PUT", "DELETE", "GET"}) server.on(method, path).replyWith(answer);
    }
  };
  for (const auto& [name, call] : everyOperation()) {
    SCOPED_TRACE(name);
    answerAll(Answer::json(404, {{"errcode", "M_NOT_FOUND"}, {"error", "No such rule"}}));
    const auto notFound = failureOf<MatrixException>(call(api));
    EXPECT_EQ(notFound.error(), MatrixError::M_NOT_FOUND);
    EXPECT_EQ(notFound.errorMessage(), "No such rule");

    // An HTML page holds no errcode, so the failure is the general Exception with its fixed
    // message.
    answerAll(Answer::text(500, "<html>oops</html>", "text/html"));
    EXPECT_STREQ(failureOf<Exception>(call(api)).what(), "http error response");

    // The answer is read as JSON even where nothing is taken from it.
    answerAll(Answer::text(200, "", "application/json"));
    failureOf<FormatException>(call(api));

    const auto before = server.requests().size();
    api.bearerToken.reset();
    EXPECT_THROW(runUntilComplete(call(api)), async::StateError);
    // Put back before the homeserver is removed, so that the second StateError can come only from
    // the missing homeserver. Both must be set again before the next operation, which starts with
    // calls that do reach the server.
    api.bearerToken = kToken;
    api.homeserver.reset();
    EXPECT_THROW(runUntilComplete(call(api)), async::StateError);
    api.homeserver = server.homeserver();
    EXPECT_EQ(server.requests().size(), before);
  }
}

// There is no partial result: one bad entry makes the call fail even when a good one stands before
// it.
TEST_F(PushRulesApiTest, AMalformedPusherFailsTheWholeList) {
  auto missingLang = kPusherJson;
  missingLang.erase("lang");
  auto dataAsText = kPusherJson;
  dataAsText["data"] = "https://push.example.org/notify";
  auto badUrl = kPusherJson;
  // The bracket that opens the IPv6 address is never closed, so the value is a string, as it
  // should be, but not a valid URI.
  badUrl["data"]["url"] = "http://[::1/notify";
  struct Case {
    std::string name;
    json answer;
    bool uriFailure = false;
  };
  // Braces around kPusherJson make a list of one, while the bare kPusherJson in the fourth row is
  // the object itself and so the wrong type for pushers.
  const std::vector<Case> cases = {
      {"a pusher without lang after a good one", {{"pushers", {kPusherJson, missingLang}}}},
      {"data that is not an object", {{"pushers", {dataAsText}}}},
      {"an entry that is not an object", {{"pushers", {"pusher"}}}},
      {"pushers that are not a list", {{"pushers", kPusherJson}}},
      {"an answer that is a list", json::array({kPusherJson})},
      {"a malformed gateway address", {{"pushers", {badUrl}}}, true},
  };
  // One route serves all the cases, and each reply() call replaces the answer of the case before.
  auto& route = server.on("GET", "/_matrix/client/v3/pushers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route.reply(200, c.answer);
    if (c.uriFailure) {
      failureOf<UriFormatException>(api.getPushers());
    } else {
      failureOf<TypeError>(api.getPushers());
    }
  }
}

}  // namespace
}  // namespace matrix
