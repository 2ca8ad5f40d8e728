/*
 * Tests the scripted HTTP server by sending it requests through SoupHttpClient. A route is a
 * method and a path, with answers that come in order, from a handler, later, cut short or not at
 * all. The server records the requests and notes by index the ones whose client left before the
 * answer was whole. When it is destroyed it fails the test for calls that were expected but
 * missing and for requests that matched no route.
 */
#include "tests/support/fake_homeserver.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::testing {
namespace {

using nlohmann::json;

matrix::HttpResponse get(FakeHomeserver& server, const std::string& path) {
  matrix::SoupHttpClient client;
  return runUntilComplete(client.get(server.url(path)));
}

TEST(FakeHomeserver, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  FakeHomeserver server;
  server.on("GET", "/sync").reply(429, {{"errcode", "M_LIMIT_EXCEEDED"}}).reply(200, {{"next_batch", "s1"}});
  EXPECT_EQ(get(server, "/sync").statusCode, 429);
  EXPECT_EQ(get(server, "/sync").statusCode, 200);
  EXPECT_EQ(json::parse(get(server, "/sync").bodyText()), (json{{"next_batch", "s1"}}));
}

TEST(FakeHomeserver, WildcardsHandlersAndTheRouteAddedLastWins) {
  FakeHomeserver server;
  server.on("PUT", "/rooms/*/send/*").replyWith([](const RecordedRequest& request) {
    // For "/rooms/!other:x/send/abc" the segments are numbered from 0, so index 3 is the
    // transaction id "abc".
    return Answer::json(200, {{"event_id", "$" + request.pathSegments()[3]}});
  });
  // Both routes match this path. The reference is kept so that its own calls can be counted apart
  // from those of the wildcard route.
  auto& specific = server.on("PUT", "/rooms/%21r%3Ax/send/txn1").reply(403, {{"errcode", "M_FORBIDDEN"}});

  matrix::SoupHttpClient client;
  auto sent = runUntilComplete(client.put(server.url("/rooms/%21other%3Ax/send/abc")));
  EXPECT_EQ(json::parse(sent.bodyText()), (json{{"event_id", "$abc"}}));
  EXPECT_EQ(runUntilComplete(client.put(server.url("/rooms/%21r%3Ax/send/txn1"))).statusCode, 403);
  EXPECT_EQ(specific.calls(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requestsTo("PUT", "/rooms/%21other%3Ax/send/abc").size(), 1u);
}

TEST(FakeHomeserver, AHeldRequestIsAnsweredOnceEvenAfterItsClientHungUp) {
  FakeHomeserver server;
  std::vector<PendingReply> held;
  server.on("GET", "/sync").replyLater([&](const RecordedRequest&, PendingReply reply) {
    held.push_back(reply);
  });
  matrix::SoupHttpClient client;
  auto answer = client.get(server.url("/sync"));
  runUntil([&] { return held.size() == 1; });
  // Gives an answer sent too early the chance to arrive before the request is found still open.
  pumpEventQueue();
  EXPECT_FALSE(answer.isDone());
  held[0].send(Answer::json(200, {{"next_batch", "s1"}}));
  // The first send closed the reply, so this one has no effect and the client reads the first
  // body.
  held[0].send(Answer::json(500, {}));
  EXPECT_EQ(runUntilComplete(answer).bodyText(), R"({"next_batch":"s1"})");
  EXPECT_FALSE(held[0].isOpen());

  // A client that hung up is seen to go before any answer is written, and
  // the answer then goes nowhere.
  {
    // The end of this block destroys the client while its request is open, which is what hangs up.
    matrix::SoupHttpClient leaving;
    auto abandoned = leaving.get(server.url("/sync"));
    runUntil([&] { return held.size() == 2; });
  }
  runUntil([&] { return !held[1].isOpen(); });
  held[1].send(Answer::json(200, {}));
  // Requests are numbered from 0 in order of arrival: the first "/sync" is 0 and the abandoned one
  // is 1.
  EXPECT_EQ(server.abandoned(), std::vector<std::size_t>{1});
  // One more request shows that the server still answers after a reply that went nowhere.
  server.on("GET", "/versions").reply(200);
  EXPECT_EQ(runUntilComplete(client.get(server.url("/versions"))).statusCode, 200);
}

TEST(FakeHomeserver, AClientThatHangsUpBeforeItsAnswerIsWholeIsSeenToGo) {
  FakeHomeserver server;
  server.on("GET", "/whole").replyRaw(200, "0123456789");
  server.on("GET", "/never").neverRespond();
  server.on("GET", "/stalled").replyRaw(200, "0123456789").stallAfter(4);
  // The next byte would come in an hour: the client leaves before.
  server.on("GET", "/trickled").replyRaw(200, "0123456789").trickle(4, std::chrono::hours(1));
  // headersCome tells whether the client gets a response head to wait for, and abandoned whether
  // it leaves before the whole answer.
  struct Case {
    const char* path;
    bool headersCome;
    bool abandoned;
  };
  const Case cases[] = {
      {"/whole", true, false},
      {"/never", false, true},
      {"/stalled", true, true},
      {"/trickled", true, true},
  };
  std::vector<std::size_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The count before sending is also the index the next request will get, which is what
    // abandoned() reports.
    const auto before = server.requests().size();
    {
      matrix::SoupHttpClient leaving;
      auto sent = leaving.send({"GET", server.url(c.path), {}, {}});
      if (c.headersCome) {
        auto head = runUntilComplete(sent);
        // Reads a single chunk: four bytes for the stalled and trickled routes, all ten for the
        // whole one.
        EXPECT_EQ(runUntilComplete(head.body->read()),
                  matrix::toBytes(c.abandoned ? "0123" : "0123456789"));
      } else {
        // Without a head to wait for, the client stays until the server has recorded the request,
        // or it could leave before there was anything to abandon.
        runUntil([&] { return server.requests().size() == before + 1; });
      }
    }
    if (c.abandoned) {
      expected.push_back(before);
      runUntil([&] { return server.abandoned().size() == expected.size(); });
    }
    EXPECT_EQ(server.abandoned(), expected);
  }
}

// A function of its own, so that the server is destroyed, and its expectations checked, while the
// failure is being captured.
void serverWithUnmetExpectation() {
  FakeHomeserver server;
  server.on("GET", "/_matrix/client/versions").reply(200).expectCalls(1);
}

void serverWithUnmatchedRequest(bool allow) {
  FakeHomeserver server;
  // The 404 answer is the same either way; allowing such requests only takes away the failure at
  // teardown.
  if (allow) server.allowUnmatchedRequests();
  auto answer = get(server, "/nowhere");
  EXPECT_EQ(answer.statusCode, 404);
  EXPECT_EQ(json::parse(answer.bodyText())["errcode"], "M_UNRECOGNIZED");
}

TEST(FakeHomeserver, UnmetExpectationsAndUnmatchedRequestsFailAtTeardown) {
  EXPECT_NONFATAL_FAILURE(serverWithUnmetExpectation(),
                          "GET /_matrix/client/versions was expected 1 time(s) but received 0");
  EXPECT_NONFATAL_FAILURE(serverWithUnmatchedRequest(false), "No route for the request GET /nowhere");
  serverWithUnmatchedRequest(true);
}

}  // namespace
}  // namespace tandrel::testing
