#include "matrix/src/utils/http_timeout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "matrix/src/utils/async/async.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using async::Completer;
using async::Future;
using async::TimeoutException;
using tandrel::testing::FakeHomeserver;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntil;
using tandrel::testing::runUntilComplete;

// A body whose chunks the test hands out one by one.
class ManualBody final : public HttpBodyStream {
 public:
  Future<std::optional<Bytes>> read() override {
    pending.emplace();
    return pending->future();
  }
  void deliver(std::optional<Bytes> chunk) { std::exchange(pending, std::nullopt)->complete(chunk); }
  void fail(std::exception_ptr error) { std::exchange(pending, std::nullopt)->completeError(error); }

  std::optional<Completer<std::optional<Bytes>>> pending;
};

// An inner client whose answers the test completes by hand.
class ManualClient final : public HttpClient {
 public:
  Future<StreamedResponse> send(HttpRequest request) override {
    sent.push_back(std::move(request));
    return answer.future();
  }
  void answerWith(std::shared_ptr<HttpBodyStream> body) {
    StreamedResponse response;
    response.statusCode = 200;
    response.reasonPhrase = "OK";
    response.headers.add("Content-Type", "application/json");
    response.contentLength = 42;
    response.body = std::move(body);
    answer.complete(response);
    answer = {};  // keep no reference to the body
  }

  std::vector<HttpRequest> sent;
  Completer<StreamedResponse> answer;
};

class TimeoutHttpClientTest : public ::testing::Test {
 protected:
  async::ScopedFakeClock clock;
  std::shared_ptr<ManualClient> inner = std::make_shared<ManualClient>();
  std::shared_ptr<ManualBody> body = std::make_shared<ManualBody>();
  FixedTimeoutHttpClient client{inner, 1000ms};

  // Sends a request and lets the inner client answer with `body`.
  StreamedResponse openAnswer() {
    auto response = client.send({"GET", "http://example.org/x", {}, {}});
    inner->answerWith(body);
    pumpEventQueue();
    return response.get();
  }
};

TEST_F(TimeoutHttpClientTest, KeepsTheAnswerAndOnlyReplacesItsBody) {
  auto response = openAnswer();
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(inner->sent[0].url, "http://example.org/x");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.reasonPhrase, "OK");
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.contentLength, 42);
  EXPECT_NE(response.body, body);
}

TEST_F(TimeoutHttpClientTest, WaitingForHeadersIsNotLimited) {
  auto response = client.send({"GET", "http://example.org/x", {}, {}});
  clock->advance(1h);
  EXPECT_FALSE(response.isDone());
  inner->answerWith(body);
  pumpEventQueue();
  EXPECT_EQ(response.get().statusCode, 200);
}

TEST_F(TimeoutHttpClientTest, CountdownRunsOnlyWhileAReadWaitsAndRestartsAfterEachChunk) {
  auto response = openAnswer();
  clock->advance(5s);  // nobody is reading yet

  auto first = response.body->read();
  clock->advance(999ms);
  body->deliver(toBytes("ab"));
  pumpEventQueue();
  EXPECT_EQ(first.get(), toBytes("ab"));

  clock->advance(10s);  // the caller is busy with the chunk: no countdown

  auto second = response.body->read();
  clock->advance(999ms);
  body->deliver(std::nullopt);
  pumpEventQueue();
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST_F(TimeoutHttpClientTest, ABodyThatStallsFailsWithNoStreamEventAndIsAbandoned) {
  auto response = openAnswer();
  std::weak_ptr<ManualBody> innerBody = body;
  body.reset();

  auto read = response.body->read();
  clock->advance(999ms);
  EXPECT_FALSE(read.isDone());
  clock->advance(1ms);
  ASSERT_TRUE(read.isDone());
  try {
    (void)read.get();
    FAIL() << "expected a time-out";
  } catch (const TimeoutException& e) {
    EXPECT_NE(std::string(e.what()).find("No stream event"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("1000"), std::string::npos) << e.what();
    EXPECT_EQ(e.limit(), 1000ms);
  }
  // The rest of the body is dropped, and it stays failed.
  EXPECT_TRUE(innerBody.expired());
  EXPECT_THROW(runUntilComplete(response.body->read()), TimeoutException);
}

TEST_F(TimeoutHttpClientTest, FailuresOfTheInnerClientPassThroughUnchanged) {
  auto response = openAnswer();
  auto read = response.body->read();
  const auto failure = std::make_exception_ptr(HttpClientException("connection reset", "g-io-error-quark", 44));
  body->fail(failure);
  pumpEventQueue();
  EXPECT_EQ(read.exception(), failure);
  read.ignoreErrors();

  // The countdown starts again after a failure; the body may go on.
  auto next = response.body->read();
  clock->advance(999ms);
  body->deliver(toBytes("c"));
  pumpEventQueue();
  EXPECT_EQ(next.get(), toBytes("c"));

  Completer<StreamedResponse> refused;
  inner->answer = refused;
  auto send = client.send({"GET", "http://example.org/y", {}, {}});
  const auto sendFailure = std::make_exception_ptr(HttpClientException("Connection refused"));
  refused.completeError(sendFailure);
  pumpEventQueue();
  EXPECT_EQ(send.exception(), sendFailure);
  send.ignoreErrors();
}

TEST_F(TimeoutHttpClientTest, DroppingTheAnswerWhileReadingLeavesNothingBehind) {
  auto response = openAnswer();
  auto read = response.body->read();
  response.body.reset();
  // Its reader learns at once that the read cannot finish.
  ASSERT_TRUE(read.isDone());
  EXPECT_THROW(read.get(), async::AbandonedException);
  clock->advance(5s);
  body->deliver(toBytes("late"));
  pumpEventQueue();
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

// The same rules over the real HTTP stack. The limits are real time here, so
// they are kept short.
class TimeoutOverLoopbackTest : public ::testing::Test {
 protected:
  FakeHomeserver server;
  std::shared_ptr<SoupHttpClient> soup = std::make_shared<SoupHttpClient>();
  FixedTimeoutHttpClient client{soup, 600ms};
};

TEST_F(TimeoutOverLoopbackTest, AStalledBodyFailsAfterTheIdleTimeout) {
  server.on("GET", "/stall").replyRaw(200, "0123456789", "text/plain").stallAfter(3);
  try {
    runUntilComplete(client.get(server.url("/stall")), 5s);
    FAIL() << "expected a time-out";
  } catch (const TimeoutException& e) {
    EXPECT_NE(std::string(e.what()).find("No stream event"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("600"), std::string::npos) << e.what();
  }
}

TEST_F(TimeoutOverLoopbackTest, ATricklingBodyCompletesHoweverLongItTakesInAll) {
  // Ten chunks 100 ms apart: far longer in all than the 600 ms limit, with
  // room for a loaded machine to be late with a chunk.
  server.on("GET", "/trickle").replyRaw(200, "0123456789", "text/plain").trickle(1, 100ms);
  auto response = runUntilComplete(client.get(server.url("/trickle")), 5s);
  EXPECT_EQ(response.bodyText(), "0123456789");
}

TEST_F(TimeoutOverLoopbackTest, AServerThatNeverSendsHeadersIsNotTimedOutHere) {
  server.on("GET", "/silent").neverRespond();
  auto response = client.get(server.url("/silent"));
  runUntil([&] { return server.requests().size() == 1; });
  runUntilComplete(async::delay(1800ms));  // three times the idle limit
  EXPECT_FALSE(response.isDone());
}

TEST_F(TimeoutOverLoopbackTest, ConnectionRefusedPassesThroughUnchanged) {
  std::string url;
  {
    FakeHomeserver gone;
    url = gone.url("/x");
  }
  EXPECT_THROW(runUntilComplete(client.get(url), 5s), HttpClientException);
}

}  // namespace
}  // namespace matrix
