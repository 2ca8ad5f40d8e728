/*
 * Checks that a streamed body is gathered into one byte vector while a callback hears the running
 * total. A scripted stream plays the network, ending either normally or with an error.
 */
#include "matrix/src/utils/multipart_request_progress.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "tests/support/async_test.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;

// Hands out its chunks, each on a later turn of the loop, then the end or a
// failure.
class ScriptedBody : public HttpBodyStream {
 public:
  ScriptedBody(std::deque<Bytes> chunks, bool failAtEnd) : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}

  tandrel::async::Future<std::optional<Bytes>> read() override {
    co_await tandrel::async::delay(std::chrono::milliseconds(0));
    if (chunks_.empty()) {
      // Thrown only after the chunks have been handed out, so a failure arrives in the middle of a
      // body and not before it.
      if (failAtEnd_) throw std::runtime_error("connection reset");
      co_return std::nullopt;
    }
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return chunk;
  }

 private:
  std::deque<Bytes> chunks_;
  bool failAtEnd_;
};

TEST(ToBytesWithProgressTest, CollectsChunksAndReportsTheRunningTotal) {
  std::vector<std::int64_t> progress;
  auto bytes = runUntilComplete(toBytesWithProgress(
      std::make_shared<ScriptedBody>(std::deque<Bytes>{{1, 2, 3}, {}, {4}, {5, 6}}, false),
      [&](std::int64_t received) { progress.push_back(received); }));
  EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5, 6}));
  // The empty chunk is reported too, repeating the total: 3, 3 + 0, 3 + 1, 4 + 2. The call below
  // leaves the callback out.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{3, 3, 4, 6}));
  EXPECT_EQ(runUntilComplete(toBytesWithProgress(std::make_shared<ScriptedBody>(std::deque<Bytes>{{7}}, false))),
            Bytes{7});
}

TEST(ToBytesWithProgressTest, AFailingStreamFailsTheResult) {
  std::vector<std::int64_t> progress;
  auto reading = toBytesWithProgress(std::make_shared<ScriptedBody>(std::deque<Bytes>{{1, 2}}, true),
                                     [&](std::int64_t received) { progress.push_back(received); });
  EXPECT_THROW(runUntilComplete(reading), std::runtime_error);
  // The chunk received before the failure was still reported, although its bytes are lost to the
  // caller.
  EXPECT_EQ(progress, std::vector<std::int64_t>{2});
}

}  // namespace
}  // namespace matrix
