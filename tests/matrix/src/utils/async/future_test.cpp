#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::async {
namespace {

using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;

Future<int> awaitAndAdd(Future<int> source, int add, std::vector<std::string>* log, std::string name) {
  log->push_back(name + " waits");
  const int value = co_await source;
  log->push_back(name + " resumed");
  co_return value + add;
}

TEST(Future, StartsEagerlyAndServesEveryAwaiter) {
  std::vector<std::string> log;
  Completer<int> completer;
  auto a = awaitAndAdd(completer.future(), 1, &log, "a");
  auto b = awaitAndAdd(completer.future(), 2, &log, "b");
  // Both bodies ran up to their first suspension when called.
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b waits"}));

  completer.complete(40);
  // Completing never resumes awaiters inside the call.
  EXPECT_EQ(log.size(), 2u);
  EXPECT_FALSE(a.isDone());

  pumpEventQueue();
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b waits", "a resumed", "b resumed"}));
  EXPECT_EQ(a.get(), 41);
  EXPECT_EQ(b.get(), 42);
}

TEST(Future, FailureIsRethrownToEveryAwaiter) {
  std::vector<std::string> log;
  Completer<int> completer;
  auto a = awaitAndAdd(completer.future(), 1, &log, "a");
  auto b = awaitAndAdd(completer.future(), 2, &log, "b");
  completer.completeError(std::invalid_argument("bad input"));
  pumpEventQueue();
  EXPECT_THROW(a.get(), std::invalid_argument);
  try {
    (void)b.get();
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
}

TEST(Future, CompletingTwiceIsAnError) {
  Completer<int> completer;
  completer.complete(1);
  EXPECT_THROW(completer.complete(2), StateError);
  EXPECT_THROW(completer.completeError(std::runtime_error("late")), StateError);
  EXPECT_EQ(completer.future().get(), 1);

  Completer<void> empty;
  empty.complete();
  EXPECT_THROW(empty.complete(), StateError);
}

TEST(Future, AwaitersResumeInOrderFromTheMicrotaskQueue) {
  std::vector<int> order;
  Completer<void> gate;
  auto waiter = [&](int n) -> Future<void> {
    co_await gate.future();
    order.push_back(n);
  };
  std::vector<Future<void>> all;
  for (int i = 0; i < 5; ++i) all.push_back(waiter(i));
  gate.complete();
  EXPECT_TRUE(order.empty());
  drainMicrotasks();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Future, AwaitingACompletedFutureContinuesAtOnce) {
  auto body = []() -> Future<int> { co_return co_await Future<int>::value(7); };
  auto f = body();
  EXPECT_TRUE(f.isDone());
  EXPECT_EQ(f.get(), 7);
}

TEST(Future, MoveOnlyResults) {
  auto make = []() -> Future<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
  auto use = [&]() -> Future<int> {
    auto p = co_await make();
    co_return *p;
  };
  EXPECT_EQ(runUntilComplete(use()), 5);
}

ZoneKey<std::string> kTransaction;

Future<std::string> readZoneValue() {
  co_await delay(std::chrono::milliseconds(0));
  const auto* value = Zone::current()->get(kTransaction);
  co_return value ? *value : std::string("none");
}

TEST(Zone, ChildFuturesInheritValuesAndRootWorkDoesNot) {
  auto parent = Zone::root()->fork().with(kTransaction, std::string("txn-1")).build();
  auto nested = []() -> Future<std::string> {
    // Still inside the zone after a suspension, and so is its child.
    co_await delay(std::chrono::milliseconds(0));
    co_return co_await readZoneValue();
  };
  auto [child, fromRoot] = parent->run([&] {
    auto child = nested();
    auto fromRoot = Zone::root()->run([] { return readZoneValue(); });
    return std::make_pair(std::move(child), std::move(fromRoot));
  });
  EXPECT_EQ(runUntilComplete(child), "txn-1");
  EXPECT_EQ(runUntilComplete(fromRoot), "none");
  EXPECT_EQ(Zone::current(), Zone::root());
}

TEST(Zone, UncaughtErrorOfSpawnedWorkReachesTheZoneHandler) {
  std::vector<std::string> errors;
  Completer<void> trigger;
  auto zone = Zone::root()
                  ->fork()
                  .onError([&](std::exception_ptr e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      errors.push_back(ex.what());
                    }
                  })
                  .build();
  // Coroutine lambdas must outlive their frames: keep them named.
  auto failLater = [](Future<void> gate) -> Future<void> {
    co_await gate;
    throw std::runtime_error("boom");
  };
  zone->run([&] {
    spawn(failLater(trigger.future()));
    // A future that failed at once and was dropped is reported too.
    spawn(Future<int>::error(std::logic_error("early")));
  });
  trigger.complete();
  pumpEventQueue();
  EXPECT_EQ(errors, (std::vector<std::string>{"early", "boom"}));
}

TEST(Zone, AwaitedFailuresAreNotReportedAsUncaught) {
  int reported = 0;
  auto zone = Zone::root()->fork().onError([&](std::exception_ptr) { ++reported; }).build();
  auto outer = zone->run([] {
    return []() -> Future<int> {
      try {
        co_await Future<int>::error(std::runtime_error("x"));
      } catch (const std::runtime_error&) {
        co_return 1;
      }
      co_return 0;
    }();
  });
  EXPECT_EQ(runUntilComplete(outer), 1);
  pumpEventQueue();
  EXPECT_EQ(reported, 0);
}

TEST(Future, WaitersOfAnAbandonedCompleterAreReleased) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  Future<void> waiting;
  {
    Completer<void> never;
    waiting = [](Future<void> f, std::shared_ptr<int> keep) -> Future<void> {
      co_await f;
      (void)keep;
    }(never.future(), std::move(alive));
  }
  // The suspended coroutine (and what it held) is gone; nothing leaks.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(waiting.isDone());
}

TEST(Clock, TimersFireOnlyWhenTheFakeClockAdvances) {
  ScopedFakeClock clock;
  std::vector<std::string> fired;
  Timer once(std::chrono::seconds(3), [&] { fired.push_back("once"); });
  int ticks = 0;
  auto periodic = Timer::periodic(std::chrono::seconds(1), [&] { ++ticks; });
  auto sleeper = [&]() -> Future<void> {
    co_await delay(std::chrono::seconds(2));
    fired.push_back("delay");
  };
  auto slept = sleeper();

  pumpEventQueue();
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(ticks, 0);

  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(ticks, 1);

  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"delay"}));
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"delay", "once"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(once.isActive());

  periodic.cancel();
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(ticks, 3);
}

TEST(Clock, DestroyedTimerNeverFires) {
  ScopedFakeClock clock;
  bool fired = false;
  { Timer t(std::chrono::seconds(1), [&] { fired = true; }); }
  clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(fired);
}

TEST(Clock, TimeoutFailsSlowWorkAndPassesFastWork) {
  ScopedFakeClock clock;
  Completer<int> slow;
  auto limited = timeout(slow.future(), std::chrono::seconds(10));
  Completer<int> fast;
  auto passed = timeout(fast.future(), std::chrono::seconds(10));
  clock->advance(std::chrono::seconds(5));
  fast.complete(3);
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(limited.isDone());
  EXPECT_THROW(limited.get(), TimeoutException);
  EXPECT_EQ(passed.get(), 3);
  slow.complete(1);  // too late; harmless
  pumpEventQueue();
}

TEST(Clock, RealTimersRunOnTheMainLoop) {
  auto started = std::chrono::steady_clock::now();
  runUntilComplete(delay(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
}

TEST(Background, WorkRunsOnAWorkerAndReturnsOnTheMainThread) {
  const auto mainThread = std::this_thread::get_id();
  auto work = runInBackground([] { return std::this_thread::get_id(); });
  std::thread::id resumedOn;
  auto waiter = [&]() -> Future<std::thread::id> {
    auto id = co_await work;
    resumedOn = std::this_thread::get_id();
    co_return id;
  };
  EXPECT_NE(runUntilComplete(waiter()), mainThread);
  EXPECT_EQ(resumedOn, mainThread);

  auto failing = runInBackground([]() -> int { throw std::runtime_error("worker failed"); });
  EXPECT_THROW(runUntilComplete(failing), std::runtime_error);
}

}  // namespace
}  // namespace tandrel::async
