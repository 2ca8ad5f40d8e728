/*
 * Runs SoupHttpClient against a FakeHomeserver on the loopback interface and checks both what the
 * client returns and what the server recorded. A test first sets up the server's answer, then
 * starts a request and drives the event loop with runUntilComplete or runUntil. get and
 * sendAndRead give a response with its body, while send gives the head and a stream to read in
 * chunks. The later tests drop a stream, a pending response or the client itself in mid-request.
 */
#include "matrix/src/utils/soup_http_client.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/loopback_port.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserver;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntil;
using tandrel::testing::runUntilComplete;


using tandrel::testing::closedPort;

class SoupHttpClientTest : public ::testing::Test {
 protected:
  // Declared before the client, so it is destroyed after it and outlives the client's connections.
  FakeHomeserver server;
  std::shared_ptr<SoupHttpClient> client = std::make_shared<SoupHttpClient>();
};

TEST_F(SoupHttpClientTest, GetReturnsStatusHeadersAndBodyAndTheServerRecordsTheRequest) {
  server.on("GET", "/_matrix/client/versions")
      .reply(200, {{"versions", {"v1.1", "v1.11"}}})
      .header("X-Extra", "yes")
      .expectCalls(1);

  auto response = runUntilComplete(client->get(server.url("/_matrix/client/versions?a=1&b=x+y%26z&a=2"),
                                               {{"Authorization", "Bearer abc"}}));

  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.reasonPhrase, "OK");
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.headers.get("x-extra"), "yes");
  EXPECT_EQ(json::parse(response.bodyText()), (json{{"versions", {"v1.1", "v1.11"}}}));

  const auto& request = server.lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/_matrix/client/versions");
  EXPECT_EQ(request.rawQuery, "a=1&b=x+y%26z&a=2");
  // The server keeps the query as sent and decodes it on request: "+" becomes a space and "%26" an
  // ampersand, which must not split the value.
  EXPECT_EQ(request.query("b"), "x y&z");
  EXPECT_EQ(request.queryAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(request.header("authorization"), "Bearer abc");
  EXPECT_TRUE(request.body.empty());
}

TEST_F(SoupHttpClientTest, MethodsCarryTheirBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  // The byte 0xff shows that bodies travel as bytes and not as checked text; the empty ones show
  // that a missing body does not upset any of the methods.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})"}, {"PUT", "raw \xff bytes"}, {"POST", ""}, {"DELETE", ""}, {"GET", ""}};
  for (const auto& method : {"GET", "POST", "PUT", "DELETE"}) {
    server.on(method, "/echo").replyWith([](const tandrel::testing::RecordedRequest& request) {
      auto answer = tandrel::testing::Answer::text(201, request.bodyText(), "application/octet-stream");
      answer.headers.add("X-Method", request.method);
      return answer;
    });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest request{c.method, server.url("/echo"), {{"Content-Type", "text/plain"}}, toBytes(c.body)};
    auto response = runUntilComplete(client->sendAndRead(request));
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.headers.get("x-method"), c.method);
    EXPECT_EQ(response.bodyText(), c.body);
    const auto& recorded = server.lastRequest();
    EXPECT_EQ(recorded.bodyText(), c.body);
    EXPECT_EQ(recorded.header("content-type"), "text/plain");
    // Methods that carry a body always say how long it is, even when empty.
    if (c.method == "POST" || c.method == "PUT") {
      EXPECT_EQ(recorded.header("content-length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(SoupHttpClientTest, PathEscapesAndABareQuestionMarkReachTheServerAsSent) {
  // An escaped slash belongs to its segment. If the client decoded "%2F" on the way, the path
  // would gain a segment and this route would not match.
  auto& exact = server.on("GET", "/_matrix/client/v3/rooms/%21a%2Fb%3Aexample.org/state").reply(200);
  auto& decoded = server.onSegments("GET", {"_matrix", "client", "v3", "rooms", "!c/d:x", "*"}).reply(200);

  runUntilComplete(client->get(server.url("/_matrix/client/v3/rooms/%21a%2Fb%3Aexample.org/state?")));
  EXPECT_EQ(exact.calls(), 1);
  // A bare "?" arrives as an empty query, while the URL without one further down has no query at
  // all.
  EXPECT_EQ(exact.lastRequest().rawQuery, "");
  EXPECT_EQ(exact.lastRequest().pathSegments()[4], "!a/b:example.org");

  runUntilComplete(client->get(server.url("/_matrix/client/v3/rooms/!c%2Fd%3Ax/members")));
  EXPECT_EQ(decoded.calls(), 1);
  EXPECT_EQ(decoded.lastRequest().path, "/_matrix/client/v3/rooms/!c%2Fd%3Ax/members");
  EXPECT_FALSE(decoded.lastRequest().rawQuery.has_value());
}

TEST_F(SoupHttpClientTest, BodyIsReadChunkByChunkWithItsAnnouncedLength) {
  // The body is 307,200 bytes, enough that it must arrive in more than one chunk; a caller has to
  // join the chunks itself.
  const std::string body(300 * 1024, 'x');
  server.on("GET", "/big").replyRaw(200, body, "application/octet-stream");

  auto head = runUntilComplete(client->send({"GET", server.url("/big"), {}, {}}));
  EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(body.size()));
  std::size_t total = 0;
  int chunks = 0;
  while (auto chunk = runUntilComplete(head.body->read())) {
    total += chunk->size();
    ++chunks;
  }
  EXPECT_EQ(total, body.size());
  EXPECT_GT(chunks, 1);
  // Reading past the end keeps saying the body has ended.
  EXPECT_FALSE(runUntilComplete(head.body->read()).has_value());
}

TEST_F(SoupHttpClientTest, DroppingABodyWithAReadInFlightCancelsIt) {
  // Four of the ten bytes are sent and then nothing more, so the second read stays pending for as
  // long as the test needs.
  server.on("GET", "/stall").replyRaw(200, "0123456789", "text/plain").stallAfter(4);

  auto head = runUntilComplete(client->send({"GET", server.url("/stall"), {}, {}}));
  EXPECT_EQ(runUntilComplete(head.body->read()), toBytes("0123"));
  auto pending = head.body->read();
  // Gives the read a chance to run, so that it is really waiting when the body is dropped.
  pumpEventQueue();
  EXPECT_FALSE(pending.isDone());
  EXPECT_THROW(head.body->read().get(), async::StateError);  // one read at a time
  head.body.reset();
  // The cancelled read finishes later, must not touch the freed stream, and
  // fails its reader instead of leaving it waiting.
  EXPECT_THROW(runUntilComplete(pending), async::AbandonedException);
  // The rest of the body is not downloaded: the connection is closed.
  runUntil([&] { return server.abandoned() == std::vector<std::size_t>{0}; });
}

TEST_F(SoupHttpClientTest, ARequestNobodyAwaitsAnyMoreClosesItsConnection) {
  server.on("GET", "/never").neverRespond();
  {
    auto response = client->send({"GET", server.url("/never"), {}, {}});
    // The response has to stay alive until the server has seen the request; leaving the block then
    // drops it with the connection open.
    runUntil([&] { return server.requests().size() == 1; });
  }
  runUntil([&] { return server.abandoned() == std::vector<std::size_t>{0}; });
  // The client goes on with new connections.
  server.on("GET", "/versions").reply(200);
  EXPECT_EQ(runUntilComplete(client->get(server.url("/versions"))).statusCode, 200);
}

TEST_F(SoupHttpClientTest, DestroyingTheClientAbandonsRequestsWaitingForHeaders) {
  server.on("GET", "/never").neverRespond();
  auto response = client->get(server.url("/never"));
  runUntil([&] { return server.requests().size() == 1; });
  // Here the caller keeps the response and the client goes away. The response must fail, or its
  // reader would wait forever.
  client.reset();
  EXPECT_THROW(runUntilComplete(response), async::AbandonedException);
}

TEST_F(SoupHttpClientTest, TransportFailuresAreHttpClientExceptions) {
  auto refused = client->get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
  try {
    runUntilComplete(refused);
    FAIL() << "expected a failure";
  } catch (const HttpClientException& e) {
    // Domain and code are GLib's own, so callers can tell a refused connection from other
    // failures.
    EXPECT_EQ(e.domain(), "g-io-error-quark");
    EXPECT_EQ(e.code(), G_IO_ERROR_CONNECTION_REFUSED);
  }
  // Text without a scheme, a scheme other than HTTP and a URL without a host all fail with the
  // same exception type as a network error.
  for (const auto* url : {"not a url", "ftp://example.org/x", "http:///path"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(runUntilComplete(client->get(url)), HttpClientException);
  }
}

}  // namespace
}  // namespace matrix
