/*
 * Checks rateLimit on a fake clock: an event passes at once after a quiet spell, and those that
 * follow within a second are merged into one at its end. Each test feeds a controller, listens
 * through a Recorder and moves the clock by hand, so the emission times are exact.
 */
#include "app/utils/stream_extension.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

// Emission times in ms since the test began, and what else arrived.
struct Recorder {
  explicit Recorder(async::FakeClock& clock) : clock(clock), start(clock.now()) {}
  void listen(const async::Stream<bool>& stream) {
    // The callbacks capture this, so a Recorder has to stay in place while it listens. The
    // subscription is the last field and so is destroyed first, before the fields the callbacks
    // write to.
    subscription = stream.listen([this](const bool&) { at.push_back((clock.now() - start).count()); },
                                 [this](std::exception_ptr) { ++errors; }, [this] { done = true; });
  }
  async::FakeClock& clock;
  async::TimePoint start;
  std::vector<long> at;
  int errors = 0;
  bool done = false;
  async::StreamSubscription subscription;
};

TEST(RateLimitTest, BurstPassesAtOnceThenOnceWhenTheSecondEnds) {
  async::ScopedFakeClock clock;
  async::StreamController<int> source;
  Recorder out(*clock);
  out.listen(rateLimit(source.stream()));

  // Three events 100 ms apart.
  for (int i = 0; i < 3; ++i) {
    source.add(i);
    clock->advance(100ms);
  }
  EXPECT_EQ(out.at, (std::vector<long>{0}));
  clock->advance(2s);
  // The events at 100 and 200 ms share the single emission at 1000.
  EXPECT_EQ(out.at, (std::vector<long>{0, 1000}));

  // A quiet second later, a single event passes at once and alone.
  source.add(3);
  clock->advance(3s);
  // The clock stood at 3 x 100 ms + 2 s = 2300 when the event was added.
  EXPECT_EQ(out.at, (std::vector<long>{0, 1000, 2300}));
}

TEST(RateLimitTest, SteadyStreamNeverExceedsOnePerSecond) {
  async::ScopedFakeClock clock;
  async::StreamController<int> source;
  Recorder out(*clock);
  out.listen(rateLimit(source.stream()));
  for (int i = 0; i < 35; ++i) {
    source.add(i);
    clock->advance(100ms);
  }
  clock->advance(5s);
  // The last event comes at 3400 ms, inside the second begun at 3000, so 4000 is the final
  // emission.
  EXPECT_EQ(out.at, (std::vector<long>{0, 1000, 2000, 3000, 4000}));
}

TEST(RateLimitTest, ErrorsPassAndTheSourcesEndClosesTheOutput) {
  async::ScopedFakeClock clock;
  async::StreamController<int> source;
  Recorder out(*clock);
  out.listen(rateLimit(source.stream()));
  source.addError(std::runtime_error("sync failed"));
  source.add(1);
  source.close();
  clock->advance(10ms);
  EXPECT_EQ(out.errors, 1);
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.at, (std::vector<long>{0}));
  // The pending timer finds the output closed and stays silent.
  clock->advance(2s);
  EXPECT_EQ(out.at, (std::vector<long>{0}));
}

TEST(RateLimitTest, DroppingTheOutputUnsubscribesTheSourceAndStopsTheTimer) {
  async::ScopedFakeClock clock;
  async::StreamController<int> source;
  {
    Recorder out(*clock);
    out.listen(rateLimit(source.stream()));
    EXPECT_TRUE(source.hasListener());
    source.add(1);
    clock->advance(10ms);
    EXPECT_EQ(clock->pendingTimers(), 1u);
  }
  EXPECT_FALSE(source.hasListener());
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace tandrel::app
