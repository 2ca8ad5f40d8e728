/*
 * Checks the resend policy of an HTTP client that wraps another: after a 503 the same request goes
 * out again following a growing wait, up to four attempts, while other answers and failures
 * without an answer come back at once. A fake homeserver records when requests arrive and what
 * they carry. A fake clock stands still until a test advances it, so the waits can be measured
 * exactly. Socket traffic has to settle before the clock is moved, because a wait starts only once
 * the answer has been read.
 */
#include "app/utils/custom_http_client.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace tandrel::app {
namespace {

using std::chrono::milliseconds;
using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

class RetryHttpClientTest : public ::testing::Test {
 protected:
  // Answers the statuses in turn and notes when each request came.
  void answer(std::vector<int> statuses) {
    server.on("POST", "/x").replyWith([this, statuses](const testing::RecordedRequest& request) {
      arrivals.push_back(clock->now());
      bodies.push_back(request.bodyText());
      // The arrival is noted before this line, so the index starts at 0. With {503, 404} the first
      // request gets 503, the second 404, and further ones 404 again, as the last status repeats.
      const auto status = statuses[std::min(arrivals.size(), statuses.size()) - 1];
      return testing::Answer::text(status, "answer " + std::to_string(arrivals.size()));
    });
  }
  async::Future<matrix::HttpResponse> post() {
    return client.sendAndRead({.method = "POST", .url = server.url("/x"), .body = matrix::toBytes("payload")});
  }
  // Lets `ms` pass; the requests it releases reach the server before time moves on.
  void pass(milliseconds ms, std::size_t requestsAfter) {
    // The wait begins once the client has read the 503.
    runUntil([&] { return clock->pendingTimers() == 1; });
    // Stopping one millisecond short exposes a resend that comes too early; the last millisecond
    // then has to release it.
    clock->advance(ms - milliseconds(1));
    pumpEventQueue();
    EXPECT_EQ(arrivals.size(), requestsAfter - 1) << "resent too early";
    clock->advance(milliseconds(1));
    runUntil([&] { return arrivals.size() == requestsAfter; });
  }

  // Declared first, so the fake clock is in place before the server and the client are built and
  // outlives both.
  async::ScopedFakeClock clock;
  testing::FakeHomeserver server;
  RetryHttpClient client{std::make_shared<matrix::SoupHttpClient>()};
  std::vector<async::TimePoint> arrivals;
  std::vector<std::string> bodies;
};

TEST_F(RetryHttpClientTest, A503IsSentAgainAfter500And750And1125MillisecondsAndTheLastAnswerReturned) {
  answer({503});
  auto response = post();
  runUntil([&] { return arrivals.size() == 1; });
  pass(milliseconds(500), 2);
  pass(milliseconds(750), 3);
  pass(milliseconds(1125), 4);
  const auto last = runUntilComplete(response);
  EXPECT_EQ(last.statusCode, 503);
  EXPECT_EQ(last.bodyText(), "answer 4");
  // Ten more seconds would release a further wait if there were one.
  clock->advance(std::chrono::seconds(10));
  pumpEventQueue();
  ASSERT_EQ(arrivals.size(), 4u) << "four attempts in all";
  EXPECT_EQ(arrivals[1] - arrivals[0], milliseconds(500));
  EXPECT_EQ(arrivals[2] - arrivals[1], milliseconds(750));
  EXPECT_EQ(arrivals[3] - arrivals[2], milliseconds(1125));
  EXPECT_EQ(bodies, std::vector<std::string>(4, "payload")) << "the body goes again unchanged";
}

TEST_F(RetryHttpClientTest, OtherAnswersAndTheFirstAnswerAfterA503ReturnAtOnce) {
  struct Case {
    std::vector<int> statuses;
    int expectedStatus;
    std::size_t expectedRequests;
  };
  for (const auto& c : {Case{{200}, 200, 1}, Case{{500}, 500, 1}, Case{{429}, 429, 1}, Case{{503, 404}, 404, 2}}) {
    // The number of arrivals also picks the status to answer with, so it has to start from zero
    // for each case.
    arrivals.clear();
    answer(c.statuses);
    auto response = post();
    runUntil([&] { return arrivals.size() == 1; });
    if (c.expectedRequests == 2) pass(milliseconds(500), 2);
    EXPECT_EQ(runUntilComplete(response).statusCode, c.expectedStatus);
    EXPECT_EQ(arrivals.size(), c.expectedRequests);
  }
}

TEST_F(RetryHttpClientTest, ARequestItsCallerAbortedIsNotSentAgain) {
  answer({503});
  async::CancellationScope caller;
  auto response = caller.run([this] { return post(); });
  // A pending timer shows that the 503 has been read and the wait has begun, so the cancel strikes
  // the wait and not a request in flight.
  runUntil([&] { return clock->pendingTimers() == 1; });
  caller.cancel();
  EXPECT_THROW(runUntilComplete(response), async::CancelledException);
  clock->advance(std::chrono::seconds(5));
  pumpEventQueue();
  EXPECT_EQ(arrivals.size(), 1u);
}

TEST_F(RetryHttpClientTest, AFailureWithoutAnAnswerIsNotRetried) {
  RetryHttpClient unreachable{std::make_shared<matrix::SoupHttpClient>()};
  // The connection to this loopback port is expected to fail, so there is no status to judge.
  auto response = unreachable.get("http://127.0.0.1:1/x");
  EXPECT_THROW(runUntilComplete(response), matrix::HttpClientException);
  EXPECT_EQ(clock->pendingTimers(), 0u) << "no resend waits";
}

TEST(RetryHttpClientDelays, GrowByHalfEachTime) {
  // Each wait is 1.5 times the one before: 500 * 1.5 = 750, and 750 * 1.5 = 1125.
  EXPECT_EQ(RetryHttpClient::delayBefore(0), milliseconds(500));
  EXPECT_EQ(RetryHttpClient::delayBefore(1), milliseconds(750));
  EXPECT_EQ(RetryHttpClient::delayBefore(2), milliseconds(1125));
}

}  // namespace
}  // namespace tandrel::app
