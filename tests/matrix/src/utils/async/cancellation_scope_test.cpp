#include "matrix/src/utils/async/cancellation_scope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::async {
namespace {

using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;

// Records when a coroutine's locals are destroyed.
struct CleanUp {
  std::vector<std::string>* log;
  std::string name;
  ~CleanUp() { log->push_back(name + " cleaned up"); }
};

// An owner whose work touches its own members after each suspension, the
// way a page's work does.
class Page {
 public:
  Page(std::vector<std::string>* log, SharedFuture<void> gate, StreamController<int>* events)
      : log_(log), gate_(std::move(gate)), events_(events) {}

  void open() {
    scope_.spawn([this] { return load(); });
    scope_.spawn([this] { return watch(); });
  }
  Future<int> count() {
    return scope_.run([this]() -> Future<int> {
      co_await gate_;
      co_return static_cast<int>(log_->size());
    });
  }
  CancellationScope& scope() { return scope_; }

 private:
  Future<void> load() {
    CleanUp cleanUp{log_, "load"};
    co_await step("first");
    co_await step("second");
    log_->push_back(title_ + " loaded");
  }
  Future<void> step(std::string name) {
    CleanUp cleanUp{log_, name};
    co_await gate_;
  }
  Future<void> watch() {
    CleanUp cleanUp{log_, "watch"};
    co_await events_->stream().firstWhere([](int v) { return v > 0; });
    log_->push_back(title_ + " saw an event");
  }

  std::vector<std::string>* log_;
  SharedFuture<void> gate_;
  StreamController<int>* events_;
  std::string title_ = "page";
  CancellationScope scope_;  // last: its work ends before the members it uses
};

TEST(CancellationScope, OwnersEndStopsItsWorkWithItsCleanUpRun) {
  std::vector<std::string> log;
  Completer<void> gate;
  auto shared = gate.future().share();
  StreamController<int> events;
  auto page = std::make_unique<Page>(&log, shared, &events);
  page->open();
  auto counted = page->count();
  pumpEventQueue();
  EXPECT_TRUE(events.hasListener());

  page.reset();
  // Every frame was destroyed where it waited, innermost locals included;
  // nothing resumed into the page.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"first cleaned up", "load cleaned up", "watch cleaned up"}));
  // The awaited firstWhere lost its reader, so it let go of the stream.
  EXPECT_FALSE(events.hasListener());
  // A reader outside the scope learns the work was cancelled.
  EXPECT_THROW(runUntilComplete(counted), CancelledException);

  gate.complete();
  events.add(1);
  pumpEventQueue();
  EXPECT_EQ(log.size(), 3u);
}

TEST(CancellationScope, RunningWorkStopsAtItsNextSuspension) {
  std::vector<std::string> log;
  CancellationScope scope;
  auto work = scope.run([&]() -> Future<void> {
    CleanUp cleanUp{&log, "work"};
    co_await delay(std::chrono::milliseconds(0));
    log.push_back("cancelling its own owner");
    scope.cancel();
    log.push_back("still running until it suspends");
    // Even an await that would not suspend is where it stops.
    co_await Future<int>::value(1);
    log.push_back("resumed after cancel");
  });
  EXPECT_THROW(runUntilComplete(work), CancelledException);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelling its own owner", "still running until it suspends",
                                           "work cleaned up"}));

  // Work started after the end goes no further than its first suspension.
  bool ran = false;
  auto late = scope.run([&]() -> Future<void> {
    co_await Future<int>::value(1);
    ran = true;
  });
  EXPECT_THROW(runUntilComplete(late), CancelledException);
  EXPECT_FALSE(ran);
}

TEST(CancellationScope, WorkStartedAfterTheEndStopsInsideAnExpressionAndItsCallerGoesOn) {
  // Where it stops, the frame is gone only once its caller is back: the
  // await sits in the middle of an expression whose parts the frame keeps.
  CancellationScope scope;
  scope.cancel();
  std::vector<std::string> log;
  auto answer = [](std::string text) -> Future<std::string> { co_return text; };
  auto work = [&](bool ask) -> Future<std::string> {
    CleanUp cleanUp{&log, "work"};
    const auto text = std::string(ask ? "asked " : "") + (ask && !(co_await answer("yes")).empty() ? "yes" : "no");
    log.push_back("resumed after cancel");
    co_return text;
  };
  auto started = scope.run([&] {
    auto future = work(true);
    log.push_back("caller goes on");
    return future;
  });
  EXPECT_THROW(runUntilComplete(started), CancelledException);
  EXPECT_EQ(log, (std::vector<std::string>{"caller goes on", "work cleaned up"}));

  // The owner's end does not wait for the queue.
  log.clear();
  auto owner = std::make_unique<CancellationScope>();
  owner->cancel();
  auto late = owner->run([&] { return work(true); });
  log.push_back("owner goes");
  owner.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"owner goes", "work cleaned up"}));
  EXPECT_THROW(runUntilComplete(late), CancelledException);
}

TEST(CancellationScope, StoppedWorkLetsGoOfItsTimers) {
  ScopedFakeClock clock;
  bool woke = false;
  {
    CancellationScope scope;
    scope.spawn([&]() -> Future<void> {
      co_await delay(std::chrono::hours(1));
      woke = true;
    });
    EXPECT_EQ(clock->pendingTimers(), 1u);
  }
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(std::chrono::hours(2));
  EXPECT_FALSE(woke);
}

TEST(CancellationScope, InnerScopesEndWithTheirOuterScope) {
  std::vector<std::string> log;
  Completer<void> never;
  auto gate = never.future().share();
  auto outer = std::make_unique<CancellationScope>();
  auto inner = outer->run([] { return std::make_unique<CancellationScope>(); });
  CancellationScope unrelated;
  auto wait = [&](std::string name) -> Future<void> {
    CleanUp cleanUp{&log, name};
    co_await gate;
  };
  inner->spawn([&] { return wait("inner"); });
  unrelated.spawn([&] { return wait("unrelated"); });
  // Work that escapes to the root zone belongs to no scope.
  auto escaped = outer->run([&] { return Zone::root()->run([&] { return wait("root"); }); });

  outer.reset();
  EXPECT_TRUE(inner->isCancelled());
  EXPECT_FALSE(unrelated.isCancelled());
  EXPECT_EQ(log, (std::vector<std::string>{"inner cleaned up"}));
  never.complete();
  runUntilComplete(escaped);
  EXPECT_EQ(log, (std::vector<std::string>{"inner cleaned up", "unrelated cleaned up", "root cleaned up"}));
}

TEST(CancellationScope, CancelledWorkIsNotReportedAsUncaught) {
  int reported = 0;
  auto zone = Zone::root()->fork().onError([&](std::exception_ptr) { ++reported; }).build();
  Completer<void> never;
  auto gate = never.future().share();
  zone->run([&] {
    CancellationScope scope;
    scope.spawn([&]() -> Future<void> { co_await gate; });
    // An outside coroutine that does not catch the cancellation fails with it.
    spawn([](Future<void> work) -> Future<void> { co_await work; }(scope.run([&]() -> Future<void> {
      co_await gate;
    })));
  });
  pumpEventQueue();
  EXPECT_EQ(reported, 0);
}

}  // namespace
}  // namespace tandrel::async
