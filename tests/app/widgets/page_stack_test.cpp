// The page stack without a display: push, pop, replace, back and a whole
// stack set at once, with the pages hearing hidden and shown in order.

#include "app/widgets/page_stack.hpp"

#include <gtest/gtest.h>
#include <sigc++/connection.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::app {
namespace {

// Page notices and the fixture's change lines go into one shared log, which is what lets a test
// check their order against each other. The log is held by reference and must outlive the page.
class RecordingPage : public StackPage {
 public:
  RecordingPage(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {
    // The title is taken from the member because the parameter has already been moved from.
    setTitle(name_);
  }
  void pageShown() override { log_.push_back("shown " + name_); }
  void pageHidden() override { log_.push_back("hidden " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

using Transition = PageStack::Transition;

class PageStackTest : public ::testing::Test {
 protected:
  // This listener writes one line for each change: the transition, every removed page with a minus
  // sign, then the top. Replacing room by details gives "changed none -room top details".
  void SetUp() override {
    stack.signal_changed().connect([this](const PageStack::Change& change) {
      std::string line = "changed ";
      line += change.transition == Transition::forward    ? "forward"
              : change.transition == Transition::backward ? "backward"
                                                          : "none";
      for (const auto& page : change.removed) line += " -" + page->title();
      // An emptied stack has a null top, which is written as "none".
      line += " top " + (stack.top() ? stack.top()->title() : std::string("none"));
      log.push_back(line);
    });
  }
  // Each call makes a new page, so two pages with the same name still count as different ones. A
  // test that needs the same page twice must keep the pointer.
  std::shared_ptr<RecordingPage> page(const std::string& name) { return std::make_shared<RecordingPage>(name, log); }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& p : stack.pages()) out.push_back(p->title());
    return out;
  }
  // Handing out the log also empties it, so each expectation sees only what happened since the
  // previous call.
  std::vector<std::string> take() { return std::exchange(log, {}); }

  // Declared before the stack and so destroyed after it, because the pages the stack still holds
  // refer to this log.
  std::vector<std::string> log;
  PageStack stack;
};

TEST_F(PageStackTest, PushPopAndReplaceTellTheLeavingPageFirstAndTheArrivingPageLast) {
  stack.push(page("rooms"));
  EXPECT_EQ(take(), (std::vector<std::string>{"changed forward top rooms", "shown rooms"}));
  EXPECT_FALSE(stack.canGoBack());

  stack.push(page("room"));
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden rooms", "changed forward top room", "shown room"}));
  EXPECT_TRUE(stack.canGoBack());

  // Replacing swaps only the top, so the depth stays two and rooms hears nothing.
  stack.replace(page("details"));
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden room", "changed none -room top details", "shown details"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"rooms", "details"}));

  EXPECT_TRUE(stack.pop());
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden details", "changed backward -details top rooms", "shown rooms"}));

  // With one page left, pop and back both return false and send no notice.
  EXPECT_FALSE(stack.pop()) << "the root page stays";
  EXPECT_FALSE(stack.back());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(titles(), (std::vector<std::string>{"rooms"}));
}

TEST_F(PageStackTest, BackPopsUnlessAHandlerTakesIt) {
  stack.push(page("rooms"));
  stack.push(page("room"));
  take();
  EXPECT_TRUE(stack.back());
  EXPECT_EQ(titles(), (std::vector<std::string>{"rooms"}));

  // A route table goes to the parent location and sets the stack from it.
  stack.push(page("room"));
  int asked = 0;
  // Returning true tells back() that the request was handled. The handler may set the stack
  // itself; going from rooms and room to rooms alone is announced as backward.
  stack.setBackHandler([&] {
    ++asked;
    stack.setPages({stack.pages().front()});
    return true;
  });
  take();
  EXPECT_TRUE(stack.back());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden room", "changed backward -room top rooms", "shown rooms"}));
}

// The transition follows from what is left above the shared bottom. Only added pages give forward,
// only removed ones backward. Room and details giving way to other room is both, so it gives none.
TEST_F(PageStackTest, SettingTheWholeStackKeepsTheSharedBottomAndShowsOnlyTheNewTop) {
  auto rooms = page("rooms");
  stack.push(rooms);
  take();
  stack.setPages({rooms, page("room"), page("details")});
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden rooms", "changed forward top details", "shown details"}))
      << "a page under the top is not shown";

  auto other = page("other room");
  stack.setPages({rooms, other});
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden details", "changed none -room -details top other room",
                                              "shown other room"}));

  stack.setPages({rooms, other});
  EXPECT_TRUE(take().empty()) << "the same stack again is no change";

  stack.setPages({rooms});
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden other room", "changed backward -other room top rooms",
                                              "shown rooms"}));
  // pop refuses to remove the root, but setting an empty stack does remove it, and this is
  // announced as none instead of backward.
  stack.setPages({});
  EXPECT_EQ(take(), (std::vector<std::string>{"hidden rooms", "changed none -rooms top none"}));
}

TEST_F(PageStackTest, ARemovedPageIsFreedOnceTheChangeIsAnnounced) {
  stack.push(page("rooms"));
  // The lambda's own pointer ends with it, so the stack is left as the owner and the weak pointer
  // can show when the page is freed.
  std::weak_ptr<StackPage> room = [&] {
    auto p = page("room");
    stack.push(p);
    return std::weak_ptr<StackPage>(p);
  }();
  std::shared_ptr<StackPage> heldByTheView;
  // Copying the pointer out of the notice keeps the page alive after pop returns, as a view does
  // during a slide.
  sigc::connection hold = stack.signal_changed().connect([&](const PageStack::Change& change) {
    if (!change.removed.empty()) heldByTheView = change.removed.front();
  });
  stack.pop();
  EXPECT_FALSE(room.expired()) << "a view sliding it out may keep it";
  heldByTheView.reset();
  EXPECT_TRUE(room.expired());
  // The slot refers to a local variable while the stack lives on in the fixture, so it is
  // disconnected before the test body ends.
  hold.disconnect();
}

TEST_F(PageStackTest, APageTwiceAndAChangeFromInsideANoticeAreRefused) {
  auto rooms = page("rooms");
  stack.push(rooms);
  EXPECT_THROW(stack.push(rooms), std::invalid_argument);
  EXPECT_THROW(stack.setPages({rooms, nullptr}), std::invalid_argument);
  // Both refused calls must leave the stack exactly as it was, with no half-made change.
  EXPECT_EQ(titles(), (std::vector<std::string>{"rooms"}));

  bool refused = false;
  // The listener tries to pop while push is still announcing its change. The exception is caught
  // inside the slot, so it does not travel out through the signal, and the outer push still
  // completes with both pages.
  sigc::connection inner = stack.signal_changed().connect([&](const PageStack::Change&) {
    try {
      stack.pop();
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  stack.push(page("room"));
  EXPECT_TRUE(refused);
  EXPECT_EQ(titles(), (std::vector<std::string>{"rooms", "room"}));
  inner.disconnect();
}

}  // namespace
}  // namespace tandrel::app
