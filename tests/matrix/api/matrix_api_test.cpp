/*
 * Drives the Matrix client API against a scripted HTTP server and checks both directions: the
 * address, headers and body that arrive, and the value or exception that an answer turns into. A
 * test typically registers a route with server.on, runs a call to its end with runUntilComplete or
 * failureOf, and then reads the recorded request back. Two call paths are compared throughout:
 * Endpoint objects through callEndpoint, and hand-written calls through request. They differ in
 * which statuses count as success, whether arrays are wrapped and which exception a bad answer
 * gives, so a rule that holds for one may not hold for the other.
 */
#include "matrix/api/matrix_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tandrel::testing::Answer;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// GoogleTest builds a new fixture for each test, so a test may replace api's homeserver, token or
// HTTP client without restoring them for the next one.
class MatrixApiTest : public tandrel::testing::MatrixApiFixture {
 protected:
  // An endpoint whose path is given already escaped.
  static Endpoint endpoint(std::string method, std::string path) {
    return Endpoint(std::move(method), std::move(path));
  }
};

// Relative resolution keeps the base path only up to its last slash. "/base/" therefore stays as a
// prefix, while "/base" loses its last segment and leaves only the root.
TEST_F(MatrixApiTest, AddressesResolveAgainstTheHomeserverLikeRelativeReferences) {
  struct Case {
    std::string base;  // appended to the server's address
    std::string path;  // where both kinds of request arrive
  };
  // In the last row "c", the query and the fragment are all dropped, which leaves "/a/b/" in front
  // of the endpoint's path.
  const std::vector<Case> cases = {
      {"", "/_matrix/client/versions"},
      {"/", "/_matrix/client/versions"},
      {"/base/", "/base/_matrix/client/versions"},
      {"/base", "/_matrix/client/versions"},
      {"/a/b/c?x=1#f", "/a/b/_matrix/client/versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Several rows share one path, yet two calls are expected in each, so registering a path again
    // has to give a route that counts from zero.
    auto& route = server.on("GET", c.path).reply(200, {{"ok", true}});
    api.homeserver = Uri::parse(server.baseUrl() + c.base);
    EXPECT_EQ(runUntilComplete(api.callEndpoint(endpoint("GET", "_matrix/client/versions"))),
              (json{{"ok", true}}));
    // The hand-written action leaves out "/_matrix", which request puts in front, so both calls
    // arrive at the same route.
    EXPECT_EQ(runUntilComplete(api.request(RequestType::GET, "/client/versions")), (json{{"ok", true}}));
    EXPECT_EQ(route.calls(), 2);
    // The base address "/a/b/c?x=1#f" has a query of its own, which must not leak into the
    // request.
    EXPECT_FALSE(route.lastRequest().rawQuery.has_value());
  }
}

// A value put into a "{}" placeholder must stay one path segment, whatever separators it contains.
// Otherwise a slash in an event id would change which endpoint is called.
TEST_F(MatrixApiTest, EachPathParameterIsEscapedAsOneSegment) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  // Escaping works on UTF-8 bytes, so the two bytes of "é" become %C3%A9. A space becomes %20 and
  // not "+", a literal percent sign becomes %25, and the marks -_.!~*'() stay as they are. An
  // empty value leaves an empty segment, as in "rooms//state".
  const std::vector<Case> cases = {
      {"!room:example.org", "!room%3Aexample.org"},
      {"$event/with/slashes", "%24event%2Fwith%2Fslashes"},
      {"@user:example.org", "%40user%3Aexample.org"},
      {"what?#frag", "what%3F%23frag"},
      {"100% sure", "100%25%20sure"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\x89", "caf%C3%A9%20%F0%9F%8E%89"},
      {"-_.!~*'()", "-_.!~*'()"},
      {"a+b&c=d;e,f", "a%2Bb%26c%3Dd%3Be%2Cf"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto& route = server.on("GET", "/_matrix/client/v3/rooms/" + c.escaped + "/state").reply(200);
    runUntilComplete(Endpoint::get("_matrix/client/v3/rooms/{}/state", c.value).send(api));
    ASSERT_EQ(route.calls(), 1);
    // Index 4 follows "_matrix", "client", "v3" and "rooms". Comparing with the unescaped value
    // shows that the escapes decode back to the input and that an escaped slash did not split the
    // segment.
    EXPECT_EQ(route.lastRequest().pathSegments()[4], c.value);
  }
}

// Paths given already escaped can still hold dot segments, so callEndpoint has to refuse them
// itself, before address resolution gets a chance to remove them.
TEST_F(MatrixApiTest, DotSegmentsCannotMoveACallToAnotherEndpoint) {
  // Resolution would drop them, so "rooms/../leave" would reach ".../v3/leave".
  for (const std::string value : {".", "..", "%2E", "%2e%2E"}) {
    SCOPED_TRACE(value);
    const std::string path = "_matrix/client/v3/rooms/" + value + "/leave";
    EXPECT_THROW(runUntilComplete(api.callEndpoint(endpoint("POST", path))), std::invalid_argument);
  }
  // The exception alone would not prove that nothing was sent, so the server's record is checked
  // as well. This must come before the valid call below, which does add a request.
  EXPECT_TRUE(server.requests().empty());
  // Dots inside a segment are ordinary characters.
  auto& route = server.on("GET", "/_matrix/client/v3/rooms/..a/state").reply(200);
  runUntilComplete(api.callEndpoint(endpoint("GET", "_matrix/client/v3/rooms/..a/state")));
  EXPECT_EQ(route.calls(), 1);
}

// Both query forms keep insertion order. A parameter without a value is left out entirely rather
// than sent empty.
TEST_F(MatrixApiTest, QueryParametersKeepTheirOrderAndOnlyGivenValues) {
  struct Case {
    std::string name;
    std::optional<EndpointQuery> query;
    // An absent value means the address has no question mark, while an empty string means a
    // question mark with nothing after it.
    std::optional<std::string> rawQuery;
  };
  // Queries use form encoding, which differs from path escaping: a space becomes "+", a real plus
  // becomes %2B, and "!" and "*" are escaped while "~" is not. Keys are encoded the same way, so
  // "search term" is sent as "search+term". A false boolean is a given value and is sent; a list
  // repeats its key once per element.
  const std::vector<Case> cases = {
      {"no query component", std::nullopt, std::nullopt},
      {"query keys but no value: a bare question mark",
       EndpointQuery().text("since", std::nullopt).integer("timeout", std::nullopt), ""},
      {"kinds and order",
       EndpointQuery()
           .text("filter", R"({"room":{"timeline":{"limit":10}}})")
           .text("since", std::nullopt)
           .integer("timeout", 30000)
           .boolean("full_state", false)
           .text("set_presence", "online"),
       "filter=%7B%22room%22%3A%7B%22timeline%22%3A%7B%22limit%22%3A10%7D%7D%7D&timeout=30000&"
       "full_state=false&set_presence=online"},
      {"form encoding", EndpointQuery().text("search term", "a b+c&d=e/f!*~"),
       "search+term=a+b%2Bc%26d%3De%2Ff%21%2A~"},
      {"repeated key", EndpointQuery().list("via", std::vector<std::string>{"a.org", "b.org"}).boolean("x", true),
       "via=a.org&via=b.org&x=true"},
  };
  auto& route = server.on("GET", "/_matrix/client/v3/sync").reply(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = endpoint("GET", "_matrix/client/v3/sync");
    // Without this condition the first case would gain an empty query, and with it a bare question
    // mark.
    if (c.query) request = std::move(request).query(*c.query);
    runUntilComplete(api.callEndpoint(request));
    EXPECT_EQ(route.lastRequest().rawQuery, c.rawQuery);
  }
  // This reads the request left by the last case of the loop, so the repeated-key case has to stay
  // at the end of the table.
  EXPECT_EQ(route.lastRequest().queryAll("via"), (std::vector<std::string>{"a.org", "b.org"}));

  // The hand-written request: no map, no query; an empty map, a bare "?".
  runUntilComplete(api.request(RequestType::GET, "/client/v3/sync", {}, QueryParameters{}));
  EXPECT_EQ(route.lastRequest().rawQuery, "");
  // "b" is given before "a" to show that the parameters are not sorted by key.
  runUntilComplete(api.request(RequestType::GET, "/client/v3/sync", {}, QueryParameters{{"b", "1 2"}, {"a", "x"}}));
  EXPECT_EQ(route.lastRequest().rawQuery, "b=1+2&a=x");
}

// The mode decides what happens to the token: "required" fails without one, "whenSet" goes ahead
// without the header, and "none" leaves the header out even when a token is set.
TEST_F(MatrixApiTest, TokenModes) {
  struct Case {
    AuthMode mode;
    std::optional<std::string> token;
    std::optional<std::string> header;  // nothing sent at all when "fails"
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {AuthMode::required, "t1", "Bearer t1"},
      {AuthMode::required, std::nullopt, std::nullopt, true},
      {AuthMode::whenSet, "t2", "Bearer t2"},
      {AuthMode::whenSet, std::nullopt, std::nullopt},
      {AuthMode::none, "t3", std::nullopt},
  };
  auto& route = server.on("GET", "/_matrix/client/v3/account/whoami").reply(200);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    api.bearerToken = c.token;
    const auto request = endpoint("GET", "_matrix/client/v3/account/whoami").auth(c.mode);
    // One route serves the whole table, so a failing case compares with the count from before its
    // call instead of with zero.
    const int before = route.calls();
    if (c.fails) {
      // A missing token has to be noticed before sending; the unchanged call count on the next
      // line confirms that no anonymous request went out.
      EXPECT_THROW(runUntilComplete(api.callEndpoint(request)), async::StateError);
      EXPECT_EQ(route.calls(), before);
      continue;
    }
    runUntilComplete(api.callEndpoint(request));
    EXPECT_EQ(route.lastRequest().header("authorization"), c.header);
  }

  // The hand-written request sends the token whenever one is set.
  api.bearerToken = "t4";
  runUntilComplete(api.request(RequestType::GET, "/client/v3/account/whoami"));
  // The header was looked up in lower case above and is capitalised here; both lookups must find
  // it, because header names ignore case.
  EXPECT_EQ(route.lastRequest().header("Authorization"), "Bearer t4");
  api.bearerToken.reset();
  runUntilComplete(api.request(RequestType::GET, "/client/v3/account/whoami"));
  EXPECT_FALSE(route.lastRequest().header("Authorization").has_value());
}

// The recording client stands in for the network client, so the names are compared exactly as the
// API hands them over, before a transport or server could change their case.
TEST_F(MatrixApiTest, EndpointsAndTheHandWrittenRequestSpellHeaderNamesAlike) {
  auto recorder = std::make_shared<tandrel::testing::RecordingHttpClient>();
  api.httpClient = recorder;
  // The recorder gives no answer and both calls end in HttpClientException; the headers it noted
  // are what matters here.
  EXPECT_THROW(runUntilComplete(endpoint("POST", "_matrix/x").body(json::object()).send(api)),
               HttpClientException);
  EXPECT_THROW(runUntilComplete(api.request(RequestType::POST, "/x", json::object())),
               HttpClientException);
  ASSERT_EQ(recorder->headers.size(), 2u);
  for (const auto& headers : recorder->headers) {
    // The match is exact, so a further header or a capitalised name on either path would fail. The
    // test sets no token, so the expected one comes from the fixture.
    EXPECT_THAT(headers.entries(),
                ::testing::UnorderedElementsAre(HttpHeaders::Entry{"authorization", "Bearer secret-token"},
                                                HttpHeaders::Entry{"content-type", "application/json"}));
  }
}

// Ordered JSON keeps the insertion order, and the text has no spaces between its parts. Raw bodies
// pass through unchanged with the content type given by the caller.
TEST_F(MatrixApiTest, EndpointBodiesAreCompactJsonInTheirOwnKeyOrder) {
  server.on("PUT", "/_matrix/client/v3/rooms/%21r%3Ax/typing/%40u%3Ax").reply(200);
  server.on("POST", "/_matrix/media/v3/upload").reply(200, {{"content_uri", "mxc://x/y"}});
  server.on("DELETE", "/_matrix/client/v3/devices/D").reply(200);

  runUntilComplete(
      endpoint("PUT", "_matrix/client/v3/rooms/%21r%3Ax/typing/%40u%3Ax")
          .body(nlohmann::ordered_json{{"timeout", 3000}, {"typing", true}, {"text", "caf\xc3\xa9"}})
          .send(api));
  EXPECT_EQ(server.lastRequest().bodyText(), "{\"timeout\":3000,\"typing\":true,\"text\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(server.lastRequest().header("content-type"), "application/json");

  // The bytes include 0x89, which cannot start a UTF-8 sequence, and a final zero, so a body
  // handled as text or cut at a terminator would not compare equal.
  const auto upload = [](std::optional<std::string> contentType) {
    return endpoint("POST", "_matrix/media/v3/upload")
        .rawBody(Bytes{0x89, 'P', 'N', 'G', 0x00}, std::move(contentType));
  };
  EXPECT_EQ(runUntilComplete(api.callEndpoint(upload("image/png"))), (json{{"content_uri", "mxc://x/y"}}));
  EXPECT_EQ(server.lastRequest().body, (Bytes{0x89, 'P', 'N', 'G', 0x00}));
  EXPECT_EQ(server.lastRequest().header("content-type"), "image/png");
  runUntilComplete(api.callEndpoint(upload(std::nullopt)));
  // Without a given type the header is left out; no default is made up for raw bytes.
  EXPECT_FALSE(server.lastRequest().header("content-type").has_value());

  // An endpoint without a body sends neither bytes nor a content type.
  runUntilComplete(api.callEndpoint(endpoint("DELETE", "_matrix/client/v3/devices/D")));
  EXPECT_TRUE(server.lastRequest().body.empty());
  EXPECT_FALSE(server.lastRequest().header("content-type").has_value());
}

// Whether a body is sent depends on the request type and not on the data: POST and PUT send it
// with a JSON content type, GET and DELETE do not.
TEST_F(MatrixApiTest, RequestHeadersAndBodies) {
  for (const auto* method : {"GET", "POST", "PUT", "DELETE"}) {
    server.on(method, "/_matrix/client/v3/pushers/set").reply(200);
  }
  struct Case {
    RequestType type;
    RequestData data;
    std::string body;
    bool contentType;
  };
  // Plain json sorts its keys, so "b" then "a" is written as "a" then "b", while ordered_json
  // keeps the given order. A string is sent without being quoted or parsed. A POST without data
  // still carries the content type over an empty body, and data given to a GET is dropped.
  const std::vector<Case> cases = {
      {RequestType::POST, json{{"b", 1}, {"a", nullptr}}, R"({"a":null,"b":1})", true},
      {RequestType::PUT, nlohmann::ordered_json{{"b", 1}, {"a", "\xc3\xa9"}}, "{\"b\":1,\"a\":\"\xc3\xa9\"}", true},
      {RequestType::POST, "not json, sent as it is", "not json, sent as it is", true},
      {RequestType::POST, RequestData(), "", true},
      {RequestType::GET, json{{"ignored", true}}, "", false},
      {RequestType::DELETE, RequestData(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.type) + " " + c.body);
    runUntilComplete(api.request(c.type, "/client/v3/pushers/set", c.data));
    const auto& sent = server.lastRequest();
    EXPECT_EQ(sent.bodyText(), c.body);
    EXPECT_EQ(sent.header("content-type").has_value(), c.contentType);
    if (c.contentType) {
      EXPECT_EQ(sent.header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(toString(RequestType::DELETE), "RequestType.DELETE");

  // Escapes already in the action stay as they are.
  server.on("GET", "/_matrix/client/v3/rooms/%21a%3Ab/state").reply(200);
  // Escaping a second time would turn %21 into %2521 and name a different room.
  runUntilComplete(api.request(RequestType::GET, "/client/v3/rooms/%21a%3Ab/state"));
  EXPECT_EQ(server.lastRequest().path, "/_matrix/client/v3/rooms/%21a%3Ab/state");
}

// The null "kind" is what asks the server to remove the pusher, so it must be written out and not
// dropped like an absent optional field.
TEST_F(MatrixApiTest, DeletePusherSendsKindAsJsonNull) {
  auto& route = server.on("POST", "/_matrix/client/v3/pushers/set").reply(200).expectCalls(1);
  runUntilComplete(api.deletePusher(PusherId{"app.id", "key"}));
  EXPECT_EQ(route.lastRequest().bodyText(), R"({"app_id":"app.id","pushkey":"key","kind":null})");
}

// For endpoints only status 200 gives a value, and its JSON is returned in its own shape. Other
// statuses become exceptions, even the successful 201 and 204.
TEST_F(MatrixApiTest, EndpointAnswers) {
  // Registers the answer and starts the call in one step. The path is reused, so a later
  // registration has to take the place of the earlier one.
  const auto get = [this](Answer answer) {
    server.on("GET", "/_matrix/x").replyWith(std::move(answer));
    return api.callEndpoint(endpoint("GET", "_matrix/x"));
  };

  EXPECT_EQ(runUntilComplete(get(Answer::json(200, {{"a", 1}}))), (json{{"a", 1}}));
  EXPECT_EQ(runUntilComplete(get(Answer::json(200, {1, 2}))), (json{1, 2}));  // not wrapped
  // Read as UTF-8, whatever the charset says; a byte that is none costs only its string.
  EXPECT_EQ(runUntilComplete(get(Answer::text(200, "{\"a\":\"\xe9\"}", "application/json; charset=iso-8859-1"))),
            (json{{"a", "\xEF\xBF\xBD"}}));
  // An empty text is not a JSON document, so even a 200 fails here.
  EXPECT_THROW(runUntilComplete(get(Answer::text(200, ""))), FormatException);

  for (const int status : {201, 204, 302, 404, 502}) {
    SCOPED_TRACE(status);
    auto answer = Answer::text(status, status == 502 ? "<html>Bad gateway</html>" : "", "text/html");
    const auto e = failureOf<Exception>(get(answer));
    // The message is fixed and does not carry the HTML of the 502 answer, unlike the hand-written
    // request below.
    EXPECT_STREQ(e.what(), "http error response");
    EXPECT_EQ(e.toString(), "Exception: http error response");
  }
}

// A JSON object with "errcode" or "flows" is enough to make a MatrixException. Bodies without them
// give the plain exception.
TEST_F(MatrixApiTest, EndpointErrorAnswersBecomeMatrixExceptionsByTheirBodyAlone) {
  const auto get = [this](Answer answer) {
    server.on("GET", "/_matrix/x").replyWith(std::move(answer));
    return api.callEndpoint(endpoint("GET", "_matrix/x"));
  };

  // This is a sign-in challenge: it has no "errcode", so the code and message come from defaults.
  // The number 2 among the stages is there to be skipped.
  const auto challenge = failureOf<MatrixException>(get(Answer::json(
      401, {{"session", "s1"}, {"flows", {{{"stages", {"m.login.password", 2}}}}}, {"params", json::object()}})));
  // Endpoint errors do not carry the HTTP response, whereas those of the hand-written request do.
  EXPECT_FALSE(challenge.response().has_value());
  EXPECT_TRUE(challenge.requireAdditionalAuthentication());
  EXPECT_EQ(challenge.errcode(), "M_FORBIDDEN");
  EXPECT_EQ(challenge.errorMessage(), "Require additional authentication");
  EXPECT_EQ(challenge.error(), MatrixError::M_FORBIDDEN);
  EXPECT_EQ(challenge.session(), "s1");
  // Only the text stage is left; one bad element does not discard the flow around it.
  EXPECT_EQ(challenge.authenticationFlows(), (std::vector<AuthenticationFlow>{{{"m.login.password"}}}));
  EXPECT_TRUE(challenge.completedAuthenticationFlows().empty());

  const auto limited = failureOf<MatrixException>(
      get(Answer::json(429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "Slow down"}, {"retry_after_ms", 2000}})));
  EXPECT_EQ(limited.error(), MatrixError::M_LIMIT_EXCEEDED);
  EXPECT_EQ(limited.retryAfterMs(), 2000);
  EXPECT_EQ(limited.toString(), "M_LIMIT_EXCEEDED: Slow down");

  // The status plays no part.
  const auto serverError = failureOf<MatrixException>(get(Answer::json(500, {{"errcode", "M_UNKNOWN"}})));
  EXPECT_EQ(serverError.error(), MatrixError::M_UNKNOWN);
  // Even an empty list of flows on a 201 counts as an authentication challenge.
  EXPECT_EQ(failureOf<MatrixException>(get(Answer::json(201, {{"flows", json::array()}}))).errcode(), "M_FORBIDDEN");

  // Objects without the keys, arrays and non-JSON stay plain.
  for (const auto& body : {std::string(R"({"error":"only a text"})"), std::string("[1]"), std::string("\xff")}) {
    EXPECT_STREQ(failureOf<Exception>(get(Answer::text(400, body, "application/json"))).what(), "http error response");
  }
}

// The hand-written path accepts more than status 200, decodes by charset and insists on an object
// as its result, so the same answer can end differently here than in EndpointAnswers.
TEST_F(MatrixApiTest, RequestAnswers) {
  const auto get = [this](Answer answer) {
    server.on("GET", "/_matrix/client/x").replyWith(std::move(answer));
    return api.request(RequestType::GET, "/client/x");
  };

  EXPECT_EQ(runUntilComplete(get(Answer::json(200, {{"a", 1}}))), (json{{"a", 1}}));
  // An array is wrapped under "chunk" so that callers still receive an object; its elements are
  // left as they are.
  EXPECT_EQ(runUntilComplete(get(Answer::json(200, {1, {{"b", 2}}}))), (json{{"chunk", {1, {{"b", 2}}}}}));
  // The endpoint path would turn a status other than 200, such as this 202, into an exception.
  EXPECT_EQ(runUntilComplete(get(Answer::json(202, {{"accepted", true}}))), (json{{"accepted", true}}));
  // A charset the bytes fit, when they are no UTF-8.
  EXPECT_EQ(runUntilComplete(get(Answer::text(200, "{\"a\":\"\xe9\"}", "application/json; Charset=ISO-8859-1"))),
            (json{{"a", "\xc3\xa9"}}));
  // With no charset named, the byte 0xE9 is read as Latin-1, where it is "é".
  EXPECT_EQ(runUntilComplete(get(Answer::text(200, "{\"a\":\"\xe9\"}", "text/plain"))), (json{{"a", "\xc3\xa9"}}));
  // Valid UTF-8 wins over the charset.
  EXPECT_EQ(runUntilComplete(get(Answer::text(200, "{\"a\":\"\xc3\xa9\"}", ""))), (json{{"a", "\xc3\xa9"}}));

  EXPECT_THROW(runUntilComplete(get(Answer::text(204, ""))), FormatException);
  // These bodies are valid JSON, so parsing succeeds; the failure is that null and 42 are not
  // objects, hence TypeError and not FormatException.
  EXPECT_THROW(runUntilComplete(get(Answer::text(200, "null", "application/json"))), TypeError);
  EXPECT_THROW(runUntilComplete(get(Answer::text(200, "42", "application/json"))), TypeError);
  // A 400 body is parsed as an error object, so HTML fails in the parser and never becomes a
  // MatrixException.
  EXPECT_THROW(runUntilComplete(get(Answer::text(400, "<html>", "text/html"))), FormatException);
  // The array is wrapped for parsing, but the error object must be one.
  EXPECT_THROW(runUntilComplete(get(Answer::text(400, "[1]", "application/json"))), TypeError);
  // Charset decoding is strict, whatever the status.
  EXPECT_THROW(runUntilComplete(get(Answer::text(502, "\xff", "application/json"))), FormatException);
  EXPECT_THROW(runUntilComplete(get(Answer::text(200, "{\"a\":\"\xe9\"}", "text/plain; charset=us-ascii"))),
               FormatException);

  // For a 502 the body text itself becomes the message and no JSON parsing is tried.
  const auto gateway = failureOf<Exception>(get(Answer::text(502, "<html>Bad gateway</html>", "text/html")));
  EXPECT_STREQ(gateway.what(), "<html>Bad gateway</html>");
  EXPECT_EQ(gateway.toString(), "Exception: <html>Bad gateway</html>");

  // An empty object is enough for a MatrixException here, with "M_UNKNOWN" as the default code.
  // The endpoint path would need one of its keys.
  const auto forbidden = failureOf<MatrixException>(get(Answer::json(403, json::object())));
  EXPECT_EQ(forbidden.errcode(), "M_UNKNOWN");
  EXPECT_EQ(forbidden.errorMessage(), "Unknown error");
  ASSERT_TRUE(forbidden.response().has_value());
  EXPECT_EQ(forbidden.response()->statusCode, 403);

  // The same empty object with a 401 gets the authentication defaults, so on this path the status
  // does play a part.
  const auto unauthorized = failureOf<MatrixException>(get(Answer::json(401, json::object())));
  EXPECT_EQ(unauthorized.errcode(), "M_FORBIDDEN");
  EXPECT_EQ(unauthorized.errorMessage(), "Require additional authentication");

  const auto limited = failureOf<MatrixException>(
      get(Answer::json(429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "Slow down"}, {"retry_after_ms", 1500}})));
  EXPECT_EQ(limited.retryAfterMs(), 1500);
  EXPECT_EQ(limited.raw(), (json{{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "Slow down"}, {"retry_after_ms", 1500}}));
}

TEST_F(MatrixApiTest, FailuresBeforeSendingSendNothing) {
  api.homeserver.reset();
  // The two paths report a missing homeserver with different exception types, and this one carries
  // only its bare text.
  const auto bare = failureOf<BareTextError>(api.request(RequestType::GET, "/client/versions"));
  EXPECT_STREQ(bare.what(), "No homeserver specified.");
  EXPECT_THROW(runUntilComplete(api.callEndpoint(endpoint("GET", "_matrix/client/versions"))), async::StateError);

  // The address has to be valid again, or the encoding checks below would pass merely because no
  // homeserver is set.
  api.homeserver = server.homeserver();
  const auto invalid = nlohmann::ordered_json{{"text", "\xff"}};  // not UTF-8: cannot be encoded
  EXPECT_ANY_THROW(runUntilComplete(api.request(RequestType::POST, "/client/x", invalid)));
  EXPECT_ANY_THROW(runUntilComplete(api.callEndpoint(endpoint("POST", "_matrix/client/x").body(invalid))));

  EXPECT_THROW(MatrixApi::bodySizeExceeded(), EventTooLarge);
  // Covers both halves of the test: neither the missing homeserver nor the unencodable body let a
  // request out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MatrixApiTest, AStalledAnswerFailsWithTheIdleTimeoutOnBothPaths) {
  // The short limit ends the stalled calls after about 200 ms; it wraps the real network client,
  // so the timeout is tested over an actual connection.
  api.httpClient = std::make_shared<FixedTimeoutHttpClient>(std::make_shared<SoupHttpClient>(), 200ms);
  server.on("GET", "/_matrix/client/x").replyRaw(200, R"({"a":"long answer"})", "application/json").stallAfter(5);
  failureOf<async::TimeoutException>(api.request(RequestType::GET, "/client/x"));
  failureOf<async::TimeoutException>(api.callEndpoint(endpoint("GET", "_matrix/client/x")));
}

// Input this deep would exhaust the stack of a parser or destructor that recurses per level, so it
// must be refused while it is being read.
TEST_F(MatrixApiTest, AnswersNestedAMillionDeepFailWithFormatException) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // Typed at sign-in, before any account exists.
  server.on("GET", "/_matrix/client/versions").replyRaw(200, deep, "application/json").expectCalls(1);
  failureOf<FormatException>(api.getVersions());
  // The depth sits inside "rooms" and not in a single event, so the whole sync fails. Compare the
  // next test, where only the event is lost.
  server.on("GET", "/_matrix/client/v3/sync")
      .replyRaw(200, R"({"next_batch": "n", "rooms": )" + deep + "}", "application/json")
      .expectCalls(1);
  failureOf<FormatException>(api.sync({}));
  server.on("GET", "/_matrix/client/x").replyRaw(200, deep, "application/json").expectCalls(2);
  failureOf<FormatException>(api.request(RequestType::GET, "/client/x"));
  failureOf<FormatException>(api.callEndpoint(endpoint("GET", "_matrix/client/x")));
  // An error body that deep is no error object.
  server.on("GET", "/_matrix/client/e")
      .replyRaw(400, R"({"errcode": )" + deep + "}", "application/json")
      .expectCalls(2);
  // The endpoint path falls back to its plain exception when the error body cannot be read, while
  // the hand-written path lets the parse failure through.
  EXPECT_STREQ(failureOf<Exception>(api.callEndpoint(endpoint("GET", "_matrix/client/e"))).what(),
               "http error response");
  failureOf<FormatException>(api.request(RequestType::GET, "/client/e"));

  // The bound sits well inside what copying, comparing and writing survive.
  const std::string limit =
      std::string(kMaxDocumentNesting, '[') + std::string(kMaxDocumentNesting, ']');
  server.on("GET", "/_matrix/client/limit").replyRaw(200, limit, "application/json");
  // Exactly the permitted depth must still be accepted; the equal dump below shows that no level
  // was lost.
  const json answer = runUntilComplete(api.callEndpoint(endpoint("GET", "_matrix/client/limit")));
  const json copy = answer;
  EXPECT_EQ(copy, answer);
  EXPECT_EQ(copy.dump(), limit);
}

// One oversized event must not cost the user the rest of the sync, or the same answer could block
// every later one.
TEST_F(MatrixApiTest, SyncDropsEventsNestedTooDeeplyAndKeepsTheRest) {
  tandrel::testing::LogCapture logs;
  // 600 levels are few enough for the document to be parsed but too many for a single event.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The event is assembled as text so that the deep content reaches the parser just as a server
  // would send it.
  const auto roomEvent = [](const std::string& id, const std::string& content) {
    return R"({"type": "m.room.message", "sender": "@a:b", "event_id": ")" + id +
           R"(", "origin_server_ts": 1, "content": )" + content + "}";
  };
  server.on("GET", "/_matrix/client/v3/sync")
      .replyRaw(200,
                R"({"next_batch": "n2", "rooms": {"join": {"!r:b": {"timeline": {"events": [)" +
                    roomEvent("$before", "{}") + "," + roomEvent("$deep", R"({"x": )" + deep + "}") +
                    "," + roomEvent("$after", "{}") + R"(]}}}},
                    "to_device": {"events": [
                      {"type": "m.hostile", "sender": "@evil:b", "content": {"x": )" + deep + R"(}},
                      {"type": "m.room_key", "sender": "@friend:b", "content": {}}]}})",
                "application/json")
      .expectCalls(1);
  const auto update = runUntilComplete(api.sync({.since = "n1"}));
  EXPECT_EQ(update.nextBatch, "n2");
  const auto& timeline = *update.rooms->join->at("!r:b").timeline->events;
  // ASSERT stops the test here if the count is wrong, before the elements are indexed.
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].eventId, "$before");
  EXPECT_EQ(timeline[1].eventId, "$after");
  ASSERT_EQ(update.toDevice->size(), 1u);
  EXPECT_EQ(update.toDevice->at(0).type, "m.room_key");
  // One warning comes from the timeline event and one from the to-device event, so neither is
  // dropped silently.
  EXPECT_EQ(logs.titles(Level::warning).size(), 2u);
}

}  // namespace
}  // namespace matrix
