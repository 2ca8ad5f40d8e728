// A page controller without a display: changes reach the view once per idle,
// and its work ends with it.

#include "app/widgets/page_controller.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;

// Drives a page controller by hand to check when its signal fires and when its spawned work stops.
// bump() makes several changes in one go, and load() waits for a future that the test completes,
// telling through two flags whether its locals were destroyed and whether it got past the wait.
// Signals come from the event loop, so a test pumps it before it looks.
class CounterController : public PageController {
 public:
  int value = 0;
  void bump(int times) {
    for (int i = 0; i < times; ++i) {
      ++value;
      notifyChanged();
    }
  }
  // Waits for an answer that `answer` gives; counts it in.
  void load(async::Future<int> answer, bool& cleanedUp, bool& resumed) {
    // The flags belong to the test, as they are read after the controller and its work are gone.
    // The lambda is mutable so that the answer can be moved out of the capture.
    spawn([this, answer = std::move(answer), &cleanedUp, &resumed]() mutable -> async::Future<void> {
      struct CleanUp {
        bool& flag;
        ~CleanUp() { flag = true; }
      } cleanUp{cleanedUp};
      value += co_await std::move(answer);
      resumed = true;
      notifyChanged();
    });
  }
};

TEST(PageControllerTest, ChangesOfOneGoReachTheViewAsOneEmissionFromTheLoop) {
  CounterController controller;
  std::vector<int> seen;
  controller.signal_changed().connect([&] { seen.push_back(controller.value); });
  controller.bump(3);
  EXPECT_TRUE(seen.empty()) << "emitted inside the action";
  EXPECT_TRUE(controller.changePending());
  pumpEventQueue();
  EXPECT_EQ(seen, std::vector<int>{3});
  controller.bump(1);
  pumpEventQueue();
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
  pumpEventQueue();
  EXPECT_EQ(seen.size(), 2u) << "emitted without a change";
}

TEST(PageControllerTest, AControllerGoneBeforeItsIdleIsNotCalled) {
  int emissions = 0;
  {
    CounterController controller;
    controller.signal_changed().connect([&] { ++emissions; });
    controller.bump(1);
  }
  pumpEventQueue();  // ASan: the idle must not reach the freed controller
  EXPECT_EQ(emissions, 0);
}

TEST(PageControllerTest, WorkAwaitingAnAnswerEndsWithTheControllerAndRunsItsCleanUp) {
  async::Completer<int> server;
  bool cleanedUp = false;
  bool resumed = false;
  auto controller = std::make_unique<CounterController>();
  controller->load(server.future(), cleanedUp, resumed);
  pumpEventQueue();
  EXPECT_FALSE(cleanedUp);
  controller.reset();
  // Already true before the loop runs again: destroying the controller destroys the suspended work
  // and its locals with it.
  EXPECT_TRUE(cleanedUp);
  server.complete(5);  // the late answer goes nowhere
  pumpEventQueue();
  EXPECT_FALSE(resumed);
}

TEST(PageControllerTest, AnAnswerBeforeClosingIsCountedAndAnnounced) {
  async::Completer<int> server;
  bool cleanedUp = false;
  bool resumed = false;
  CounterController controller;
  int emissions = 0;
  controller.signal_changed().connect([&] { ++emissions; });
  controller.load(server.future(), cleanedUp, resumed);
  server.complete(5);
  pumpEventQueue();
  // The clean-up runs on both paths, so this flag is what tells a finished load from one cut off.
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(cleanedUp);
  EXPECT_EQ(controller.value, 5);
  EXPECT_EQ(emissions, 1);
}

}  // namespace
}  // namespace tandrel::app
