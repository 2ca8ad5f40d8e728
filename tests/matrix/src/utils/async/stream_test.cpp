/*
 * Checks the delivery rules of streams: values added to a controller are queued, and callbacks run
 * when the event queue is pumped or a future is run to completion. The tests therefore subscribe,
 * add, pump and then compare what the callbacks collected. Each subscription is held in a local,
 * since destroying it ends delivery.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::async {
namespace {

using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;

TEST(Stream, ListenersGetOnlyWhatIsAddedAfterTheySubscribed) {
  StreamController<int> controller;
  std::vector<int> early, late;
  auto a = controller.stream().listen([&](int v) { early.push_back(v); });
  controller.add(1);
  // Subscribes after 1 was added but before it was delivered, so the receivers of a value are
  // settled by add, not by the pump.
  auto b = controller.stream().listen([&](int v) { late.push_back(v); });
  controller.add(2);
  EXPECT_TRUE(early.empty());  // delivery is asynchronous
  pumpEventQueue();
  EXPECT_EQ(early, (std::vector<int>{1, 2}));
  EXPECT_EQ(late, (std::vector<int>{2}));
}

TEST(Stream, DestroyedSubscriptionReceivesNothingMore) {
  StreamController<int> controller;
  std::vector<int> seen;
  {
    auto sub = controller.stream().listen([&](int v) { seen.push_back(v); });
    controller.add(1);
    pumpEventQueue();
    controller.add(2);  // queued, but the subscription ends before delivery
  }
  // Adding without a listener must not throw, and the value is dropped.
  controller.add(3);
  pumpEventQueue();
  EXPECT_EQ(seen, (std::vector<int>{1}));
  EXPECT_FALSE(controller.hasListener());
}

TEST(Stream, WhereMapAndFirst) {
  StreamController<int> controller;
  std::vector<std::string> seen;
  auto sub = controller.stream()
                 .where([](int v) { return v % 2 == 0; })
                 .map([](int v) { return std::to_string(v * 10); })
                 .listen([&](const std::string& s) { seen.push_back(s); });
  // Both futures are taken before the loop because a stream does not replay. With 1 to 4 added,
  // first gets 1, while firstBig skips 1 and 2 and gets 3.
  auto firstBig = controller.stream().firstWhere([](int v) { return v > 2; });
  auto first = controller.stream().first();
  for (int i = 1; i <= 4; ++i) controller.add(i);
  pumpEventQueue();
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "40"}));
  EXPECT_EQ(runUntilComplete(first), 1);
  EXPECT_EQ(runUntilComplete(firstBig), 3);
}

TEST(Stream, FirstFailsWhenTheStreamClosesEmpty) {
  StreamController<int> controller;
  auto first = controller.stream().first();
  controller.close();
  EXPECT_THROW(runUntilComplete(first), StateError);
}

TEST(Stream, ErrorsReachOnErrorAndDoneFollowsClose) {
  StreamController<int> controller;
  std::vector<std::string> events;
  auto sub = controller.stream().listen(
      [&](int v) { events.push_back(std::to_string(v)); },
      [&](std::exception_ptr e) {
        // An exception_ptr gives access to its exception only by rethrowing it.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          events.push_back(std::string("error ") + ex.what());
        }
      },
      [&] { events.push_back("done"); });
  controller.add(1);
  controller.addError(std::runtime_error("x"));
  controller.close();
  // Closing takes effect at once for add, while 1, the error and done are still queued and arrive
  // in that order.
  EXPECT_THROW(controller.add(2), StateError);
  pumpEventQueue();
  EXPECT_EQ(events, (std::vector<std::string>{"1", "error x", "done"}));
}

TEST(Stream, CachedControllerRemembersTheLastValueWithoutReplay) {
  CachedStreamController<std::string> controller;
  EXPECT_FALSE(controller.value().has_value());
  controller.add("a");
  std::vector<std::string> seen;
  auto sub = controller.stream().listen([&](const std::string& s) { seen.push_back(s); });
  // The error leaves value() at "a", and seen stays empty because "a" was added before this
  // subscription.
  controller.addError(std::runtime_error("ignored by value"));
  pumpEventQueue();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(controller.value(), "a");
  controller.add("b");
  pumpEventQueue();
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
  EXPECT_EQ(controller.value(), "b");
}

}  // namespace
}  // namespace tandrel::async
