/*
 * Pins down how futures, zones, timers and background work behave when a test drives them by hand.
 * Typically a test builds a source, such as a Completer, a StreamController or a delay, starts
 * coroutines that await it, and only then completes it or advances the clock. Waiting coroutines
 * resume from a queue, not inside the completing call, so results are checked after the queue has
 * been pumped or the clock advanced. Logs, counters and weak pointers kept outside the coroutines
 * record order, copies and lifetimes. Tests that need exact times install a ScopedFakeClock before
 * they make any timer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::async {
namespace {

using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;

// The source and the name are parameters by value, so the frame keeps its own across the
// suspension. The log is only borrowed and must outlive the future. An entry on each side of the
// await shows which half of the body has run.
Future<int> awaitAndAdd(SharedFuture<int> source, int add, std::vector<std::string>* log, std::string name) {
  log->push_back(name + " waits");
  const int value = co_await source;
  log->push_back(name + " resumed");
  co_return value + add;
}

TEST(Future, StartsEagerlyAndASharedFutureServesEveryAwaiter) {
  std::vector<std::string> log;
  Completer<int> completer;
  auto shared = completer.future().share();
  auto a = awaitAndAdd(shared, 1, &log, "a");
  auto b = awaitAndAdd(shared, 2, &log, "b");
  // Both bodies ran up to their first suspension when called.
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b waits"}));

  // With 40 as the shared value, the two awaiters end at 40 + 1 = 41 and 40 + 2 = 42, so their
  // results can't be confused.
  completer.complete(40);
  // Completing never resumes awaiters inside the call.
  EXPECT_EQ(log.size(), 2u);
  EXPECT_FALSE(a.isDone());

  pumpEventQueue();
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b waits", "a resumed", "b resumed"}));
  EXPECT_EQ(a.get(), 41);
  EXPECT_EQ(b.get(), 42);
  // Two awaits have already read this value and it is still there: unlike get() on a plain Future,
  // reading a shared one doesn't use it up.
  EXPECT_EQ(shared.get(), 40);
}

// The error is thrown out of co_await inside each body, leaves it uncaught, and so becomes the
// failure of that body's own future, where get() throws it again.
TEST(Future, FailureIsRethrownToEveryAwaiter) {
  std::vector<std::string> log;
  Completer<int> completer;
  auto shared = completer.future().share();
  auto a = awaitAndAdd(shared, 1, &log, "a");
  auto b = awaitAndAdd(shared, 2, &log, "b");
  completer.completeError(std::invalid_argument("bad input"));
  pumpEventQueue();
  EXPECT_THROW(a.get(), std::invalid_argument);
  // Caught by hand instead of with EXPECT_THROW so that the message can be compared: the second
  // reader gets the error with its type and text intact.
  try {
    (void)b.get();
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
}

TEST(Future, CompletingTwiceTakingTwiceOrReadingTwiceIsAnError) {
  Completer<int> completer;
  completer.complete(1);
  // A refused second completion leaves the first result alone: get() below still returns 1.
  EXPECT_THROW(completer.complete(2), StateError);
  EXPECT_THROW(completer.completeError(std::runtime_error("late")), StateError);
  // Taking the future after completion is allowed; the completer holds the result until then.
  // Taking it is a one-time step too.
  auto future = completer.future();
  EXPECT_THROW((void)completer.future(), StateError);
  EXPECT_EQ(future.get(), 1);
  EXPECT_THROW(future.get(), StateError);  // the value was moved out

  Completer<void> empty;
  empty.complete();
  EXPECT_THROW(empty.complete(), StateError);
}

TEST(Future, AwaitersResumeInOrderFromTheMicrotaskQueue) {
  std::vector<int> order;
  Completer<void> gate;
  auto shared = gate.future().share();
  // The closure holds references to the gate and the list, and each frame reaches them through the
  // closure, so all three must outlive the waiters.
  auto waiter = [&](int n) -> Future<void> {
    co_await shared;
    order.push_back(n);
  };
  std::vector<Future<void>> all;
  for (int i = 0; i < 5; ++i) all.push_back(waiter(i));
  gate.complete();
  EXPECT_TRUE(order.empty());
  // Draining microtasks is enough here; the resumptions need no timer or other event.
  drainMicrotasks();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The awaited future already has its value, so the body never suspends and has finished by the
// time the call returns. No pumping is needed before isDone().
TEST(Future, AwaitingACompletedFutureContinuesAtOnce) {
  auto body = []() -> Future<int> { co_return co_await Future<int>::value(7); };
  auto f = body();
  EXPECT_TRUE(f.isDone());
  EXPECT_EQ(f.get(), 7);
}

// A unique_ptr can't be copied, so this compiles only if co_return, the stored result and co_await
// all move the value.
TEST(Future, MoveOnlyResults) {
  auto make = []() -> Future<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
  auto use = [&]() -> Future<int> {
    auto p = co_await make();
    co_return *p;
  };
  EXPECT_EQ(runUntilComplete(use()), 5);
}

ZoneKey<std::string> kTransaction;

// Looks the value up after a suspension, so the answer depends on the zone the coroutine resumes
// in. A zone without the key gives a null pointer, reported as "none".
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
  // Only the start of the work happens inside run(); both futures are awaited from outside. The
  // value found later must therefore come from the zone each coroutine kept from its start.
  auto [child, fromRoot] = parent->run([&] {
    auto child = nested();
    auto fromRoot = Zone::root()->run([] { return readZoneValue(); });
    return std::make_pair(std::move(child), std::move(fromRoot));
  });
  EXPECT_EQ(runUntilComplete(child), "txn-1");
  EXPECT_EQ(runUntilComplete(fromRoot), "none");
  // Neither run() nor resuming coroutines of another zone leaves that zone current afterwards.
  EXPECT_EQ(Zone::current(), Zone::root());
}

TEST(Zone, UncaughtErrorOfSpawnedWorkReachesTheZoneHandler) {
  std::vector<std::string> errors;
  Completer<void> trigger;
  auto zone = Zone::root()
                  ->fork()
                  .onError([&](std::exception_ptr e) {
                    // An exception_ptr can't be inspected directly; rethrowing it is the way to
                    // reach the message.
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
  // Completed from outside the zone, yet the failure goes to the handler of the zone in which the
  // work was spawned.
  trigger.complete();
  pumpEventQueue();
  // "early" comes first although it was spawned second: it had failed before the queue ran, while
  // "boom" had to wait for the trigger.
  EXPECT_EQ(errors, (std::vector<std::string>{"early", "boom"}));
}

TEST(Zone, AwaitedFailuresAreNotReportedAsUncaught) {
  int reported = 0;
  auto zone = Zone::root()->fork().onError([&](std::exception_ptr) { ++reported; }).build();
  auto outer = zone->run([] {
    // This closure is a temporary, gone before the outer future is read, but it captures nothing
    // that the frame could need.
    return []() -> Future<int> {
      try {
        co_await Future<int>::error(std::runtime_error("x"));
      } catch (const std::runtime_error&) {
        co_return 1;
      }
      co_return 0;
    }();
  });
  // 1 comes from the catch block; 0 would mean that the await returned without throwing.
  EXPECT_EQ(runUntilComplete(outer), 1);
  pumpEventQueue();
  EXPECT_EQ(reported, 0);
}

TEST(Future, AwaitingAFutureWhoseCompleterIsGoneFails) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  Future<void> waiting;
  {
    Completer<void> never;
    // Both arguments are parameters, not captures, because the closure is a temporary that dies
    // before the coroutine finishes. Moving the pointer in makes the frame its sole owner, so the
    // weak pointer expires only when the frame's copy is destroyed.
    waiting = [](Future<void> f, std::shared_ptr<int> keep) -> Future<void> {
      co_await f;
      (void)keep;
    }(never.future(), std::move(alive));
  }
  EXPECT_THROW(runUntilComplete(waiting), AbandonedException);
  // The awaiter ran to its end; nothing it held is left.
  EXPECT_TRUE(watch.expired());

  // Nobody was reading: nothing to report.
  int reported = 0;
  auto zone = Zone::root()->fork().onError([&](std::exception_ptr) { ++reported; }).build();
  zone->run([] { Completer<int> unread; });
  pumpEventQueue();
  EXPECT_EQ(reported, 0);
}

// Counts the copies of a large value on its way up through awaits.
struct Counted {
  // One counter for all instances, so a test must reset it before it counts.
  static inline int copies = 0;
  // A moved-from vector is empty in practice, so finding 1000 elements at the end also shows that
  // the value itself arrived, not a husk.
  std::vector<int> payload = std::vector<int>(1000, 7);
  Counted() = default;
  Counted(const Counted& other) : payload(other.payload) { ++copies; }
  // Moves are left uncounted on purpose; only the copy operations touch the counter.
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& other) {
    payload = other.payload;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

// Parks the value in a local between await and return. Returning a local by name moves it, so this
// step should cost no copy.
template <class T>
Future<T> layer(Future<T> inner) {
  auto value = co_await std::move(inner);
  co_return value;
}

// Passes the value straight on with no local, and awaits a named future instead of an rvalue; the
// value must be moved on this path as well.
template <class T>
Future<T> directLayer(Future<T> inner) {
  co_return co_await inner;
}

TEST(Future, AwaitingMovesTheValueThroughEveryLayer) {
  Counted::copies = 0;
  Completer<Counted> source;
  auto top = layer(directLayer(layer(source.future())));
  // Completed only once all three layers are suspended, so the value travels up through
  // resumptions. The JSON case below starts from a finished future and covers the path without
  // them.
  source.complete(Counted{});
  EXPECT_EQ(runUntilComplete(top).payload.size(), 1000u);
  EXPECT_EQ(Counted::copies, 0);

  // A sync answer's tree: moved, its nodes stay where they are.
  nlohmann::json tree = {{"rooms", {{"join", {{"!a:x", {{"timeline", {1, 2, 3}}}}}}}}};
  // Moving a JSON object hands over its heap storage, so this node keeps its address. A copy
  // anywhere on the way would build new nodes and the final address comparison would fail.
  const nlohmann::json* rooms = &tree.at("rooms");
  auto answer = layer(directLayer(layer(Future<nlohmann::json>::value(std::move(tree)))));
  auto result = runUntilComplete(answer);
  EXPECT_EQ(&result.at("rooms"), rooms);

  // Sharing is explicit, and then each reader gets its own copy.
  Completer<Counted> sharedSource;
  auto shared = sharedSource.future().share();
  auto readCopy = [](SharedFuture<Counted> f) -> Future<std::size_t> {
    co_return (co_await f).payload.size();
  };
  auto one = readCopy(shared);
  auto two = readCopy(shared);
  sharedSource.complete(Counted{});
  EXPECT_EQ(runUntilComplete(one) + runUntilComplete(two), 2000u);
  // One copy for each of the two readers, and none for storing the value or sharing it.
  EXPECT_EQ(Counted::copies, 2);
}

// Temporaries inside a co_await operand must live across the suspension
// and die once. A compiler that gets this wrong (it has happened) shows
// here as a double free or a use after free under AddressSanitizer.
struct Args {
  std::shared_ptr<int> token;
  std::string text;
};

// The result is the text length plus the token's value: 500 + 1 = 501 for the arguments used
// below.
Future<std::size_t> takesArgs(Args args) {
  co_await delay(std::chrono::milliseconds(0));
  co_return args.text.size() + static_cast<std::size_t>(*args.token);
}

Future<std::size_t> takesCallable(std::function<std::size_t()> fn) {
  co_await delay(std::chrono::milliseconds(0));
  co_return fn();
}

TEST(Future, TemporariesInACoAwaitOperandLiveAcrossTheSuspension) {
  auto token = std::make_shared<int>(1);
  const std::string longText(500, 'x');  // past the small-string buffer
  // The total is 501 from the struct, 500 from the callable and 501 from the lambda, 1502 in all,
  // which is 3 * 500 + 2.
  auto body = [&]() -> Future<std::size_t> {
    std::size_t total = co_await takesArgs(Args{token, longText});
    auto captured = std::make_shared<std::string>(longText);
    total += co_await takesCallable([captured] { return captured->size(); });
    // Unlike the named lambdas elsewhere, this closure has captures and is a temporary. It lives
    // until the end of the full expression, which includes the suspension, so the inner frame can
    // still read them when it resumes.
    total += co_await [captured, token]() -> Future<std::size_t> {
      co_await delay(std::chrono::milliseconds(0));
      co_return captured->size() + static_cast<std::size_t>(*token);
    }();
    co_return total;
  };
  EXPECT_EQ(runUntilComplete(body()), 3 * 500u + 2);
  // Back to the test's own reference: a higher count would mean that a temporary or a frame was
  // never destroyed.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Future, WhenAllGathersInOrderAndFailsAtTheFirstFailure) {
  Completer<int> a, b, c;
  auto all = whenAll<int>([&] {
    std::vector<Future<int>> v;
    v.push_back(a.future());
    v.push_back(b.future());
    v.push_back(c.future());
    return v;
  }());
  // Completed in the order c, a, b, while the result follows the positions in the vector: 1, 2, 3.
  c.complete(3);
  a.complete(1);
  pumpEventQueue();
  EXPECT_FALSE(all.isDone());
  b.complete(2);
  EXPECT_EQ(runUntilComplete(all), (std::vector<int>{1, 2, 3}));

  // An empty list finishes with an empty result instead of waiting for a completion that can't
  // come.
  EXPECT_TRUE(runUntilComplete(whenAll(std::vector<Future<int>>{})).empty());

  // The first failure ends the wait; the one still running is dropped, so a
  // subscription behind it ends too, and its late failure is not reported.
  int reported = 0;
  auto zone = Zone::root()->fork().onError([&](std::exception_ptr) { ++reported; }).build();
  StreamController<int> events;
  Completer<int> failing;
  Completer<int> late;
  auto failed = zone->run([&] {
    std::vector<Future<int>> v;
    v.push_back(failing.future());
    v.push_back(events.stream().first());
    v.push_back(late.future());
    return whenAll(std::move(v));
  });
  // The subscription exists as soon as first() is called, which gives the later check that it has
  // ended something to prove.
  EXPECT_TRUE(events.hasListener());
  failing.completeError(std::runtime_error("one failed"));
  EXPECT_THROW(runUntilComplete(failed), std::runtime_error);
  EXPECT_FALSE(events.hasListener());
  late.completeError(std::runtime_error("late"));
  pumpEventQueue();
  EXPECT_EQ(reported, 0);

  // Futures of nothing: done when all are.
  Completer<void> x, y;
  // Here there are no values to gather, so the combined future carries none either.
  std::vector<Future<void>> both;
  both.push_back(x.future());
  both.push_back(y.future());
  auto done = whenAll(std::move(both));
  x.complete();
  pumpEventQueue();
  EXPECT_FALSE(done.isDone());
  y.complete();
  runUntilComplete(done);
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

  // Pumping runs queued work but doesn't move the fake time.
  pumpEventQueue();
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(ticks, 0);

  // At 1999 ms only the tick at 1000 ms is due; the delay and the second tick are one millisecond
  // away.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(ticks, 1);

  // Reaches 2000 ms exactly, and a timer due at that moment fires. The coroutine's log entry is
  // there without a pump, so advance() also runs what the timers wake.
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"delay"}));
  // At 3000 ms the one-shot timer fires and the third tick arrives.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"delay", "once"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(once.isActive());

  periodic.cancel();
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(ticks, 3);
}

// The timer is destroyed at the end of its block with no time elapsed, which cancels it, so the
// five-second advance finds nothing to run.
TEST(Clock, DestroyedTimerNeverFires) {
  ScopedFakeClock clock;
  bool fired = false;
  { Timer t(std::chrono::seconds(1), [&] { fired = true; }); }
  clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(fired);
}

TEST(Clock, TimerFiresInItsZoneAndItsFailureGoesToThatZone) {
  ScopedFakeClock clock;
  std::vector<std::string> errors;
  std::shared_ptr<Zone> seen;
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
  // The timer is handed out of run() and kept, since destroying it would cancel it.
  auto timer = zone->run([&] {
    return Timer(std::chrono::seconds(1), [&] {
      seen = Zone::current();
      throw std::runtime_error("tick failed");
    });
  });
  auto periodic = zone->run([&] {
    return Timer::periodic(std::chrono::seconds(1), [] { throw std::logic_error("every time"); });
  });
  // Called outside the zone, yet the callbacks run inside it. At one second both timers fire, the
  // one-shot first; at two seconds only the periodic one does, which makes three errors.
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(seen, zone);
  EXPECT_EQ(errors, (std::vector<std::string>{"tick failed", "every time", "every time"}));
  EXPECT_TRUE(periodic.isActive());  // a failing tick does not stop the timer
}

TEST(Clock, TimeoutFailsSlowWorkAndPassesFastWork) {
  ScopedFakeClock clock;
  Completer<int> slow;
  auto limited = timeout(slow.future(), std::chrono::seconds(10));
  Completer<int> fast;
  auto passed = timeout(fast.future(), std::chrono::seconds(10));
  clock->advance(std::chrono::seconds(5));
  fast.complete(3);
  // Brings the clock to exactly ten seconds, the limit of both. The fast work finished at five, so
  // only the slow one fails.
  clock->advance(std::chrono::seconds(5));
  // A fatal check, so the test ends here instead of reading a future that has no result yet.
  ASSERT_TRUE(limited.isDone());
  EXPECT_THROW(limited.get(), TimeoutException);
  EXPECT_EQ(passed.get(), 3);
  slow.complete(1);  // too late; harmless
  pumpEventQueue();
  // The timer of the work that finished in time is gone as well, not just the one that fired.
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(Clock, TimedOutFirstWhereHoldsNoSubscription) {
  ScopedFakeClock clock;
  StreamController<int> events;
  int tested = 0;
  auto first = timeout(events.stream().firstWhere([&](int v) {
    ++tested;
    return v > 100;
  }),
                       std::chrono::seconds(5));
  // Fails the test v > 100, so the wait goes on, with one value examined.
  events.add(1);
  clock->advance(std::chrono::seconds(5));
  EXPECT_THROW(runUntilComplete(first), TimeoutException);
  EXPECT_FALSE(events.hasListener());
  events.add(2);
  // 200 would have matched. The count stays at 1 because the predicate is no longer called after
  // the timeout.
  events.add(200);
  pumpEventQueue();
  EXPECT_EQ(tested, 1);

  // Dropping the time-limited future ends both the timer and the subscription.
  { auto dropped = timeout(events.stream().first(), std::chrono::seconds(5)); }
  EXPECT_FALSE(events.hasListener());
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

// No fake clock is installed, so this really waits. Only a lower bound is checked, since a busy
// machine may take longer.
TEST(Clock, RealTimersRunOnTheMainLoop) {
  auto started = std::chrono::steady_clock::now();
  runUntilComplete(delay(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
}

TEST(Background, WorkRunsOnAWorkerAndReturnsOnTheMainThread) {
  const auto mainThread = std::this_thread::get_id();
  auto work = runInBackground([] { return std::this_thread::get_id(); });
  std::thread::id resumedOn;
  // Records its thread after the await, so one run gives both ids: the worker's as the result and
  // the resuming thread's on the side.
  auto waiter = [&]() -> Future<std::thread::id> {
    auto id = co_await work;
    resumedOn = std::this_thread::get_id();
    co_return id;
  };
  EXPECT_NE(runUntilComplete(waiter()), mainThread);
  EXPECT_EQ(resumedOn, mainThread);

  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception is carried from the worker to the reader of the future.
  auto failing = runInBackground([]() -> int { throw std::runtime_error("worker failed"); });
  EXPECT_THROW(runUntilComplete(failing), std::runtime_error);
}

}  // namespace
}  // namespace tandrel::async
