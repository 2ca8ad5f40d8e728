// A controller asking every kind of question without a display, answered by
// the scripted dialogs: what it asked, what it did with each answer, and a
// question that ends with its page.

#include "app/widgets/page_dialogs.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/widgets/page_controller.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

using testing::ScriptedDialogs;
using Kind = ScriptedDialogs::Kind;

// The questions a room's menu asks, over a "server" the test answers.
class RoomMenuController : public PageController {
 public:
  // One line per outcome, in the order they came; the tests read from it which branch ran.
  std::vector<std::string> done;
  // Plays the server's reply to leave(). It gives one result, so a test that wants another assigns
  // a new completer first.
  async::Completer<void> leaveAnswer;

  // Anything but ok counts as a no, so cancelling and dismissing both end as "stayed" and the
  // loading is not reached.
  void leave() {
    spawn([this]() -> async::Future<void> {
      auto sure = co_await dialogs().confirm(
          {.title = "Leave the room?", .message = "You can come back.", .isDestructive = true});
      if (sure != OkCancelResult::ok) {
        done.push_back("stayed");
        co_return;
      }
      // The work is passed as a callable for the dialog to start. Its error comes back inside the
      // outcome instead of being thrown here, so isValue() has to be asked.
      auto left = co_await dialogs().load<void>({.future = [this] { return leaveAnswer.future(); }});
      done.push_back(left.isValue() ? "left" : "failed");
    });
  }
  // No value means cancelled or dismissed. The validator returns a text to refuse and nullopt to
  // accept, and the name is not trimmed, so "Yard " keeps its space.
  void rename() {
    spawn([this]() -> async::Future<void> {
      auto name = co_await dialogs().askText(
          {.title = "Room name", .initialText = "Garden", .maxLines = 1,
           .validator = [](const std::string& text) -> std::optional<std::string> {
             if (text.empty()) return "A name is needed";
             return std::nullopt;
           }});
      done.push_back(name ? "renamed to " + *name : "kept the name");
    });
  }
  void chooseLevel() {
    spawn([this]() -> async::Future<void> {
      auto level = co_await dialogs().choose<int>({.choices = {{.label = "All messages", .value = 2},
                                                                 {.label = "Mentions only", .value = 1},
                                                                 {"Mute", 0, "audio-volume-muted-symbolic", true}},
                                                     .title = "Notifications",
                                                     .cancelLabel = "Cancel"});
      // Tests whether there is a value, not the number itself: Mute is level 0 and still an
      // answer.
      done.push_back(level ? "level " + std::to_string(*level) : "no level");
    });
  }
  void explain() {
    spawn([this]() -> async::Future<void> {
      auto seen = co_await dialogs().alert({.title = "Encrypted", .message = "Only members can read it."});
      done.push_back(seen == OkCancelResult::ok ? "explained" : "dismissed");
    });
  }
  // Reports progress both as a fraction and as nullopt, the two forms the sink takes, then gives
  // 42 at once.
  void count() {
    spawn([this]() -> async::Future<void> {
      auto counted = co_await dialogs().load<int>({.futureWithProgress = [](ProgressSink progress) {
        progress(0.5);
        progress(std::nullopt);
        return async::Future<int>::value(42);
      }});
      done.push_back("counted " + std::to_string(counted.result()));
    });
  }
  // A cancelled chooser gives an empty list, not a missing value. Files are read one after
  // another, so the first may be in the list while the second is still being read.
  void attach() {
    spawn([this]() -> async::Future<void> {
      auto files = co_await dialogs().pickFiles(
          {.title = "Send image", .filters = {{.name = "Images", .mimeTypes = {"image/*"}}}, .allowMultiple = true});
      if (files.empty()) done.push_back("nothing attached");
      for (const auto& file : files) done.push_back(file.name() + ": " + matrix::toText(co_await file.readBytes()));
    });
  }
  // Records only the file name, which keeps the expected text free of the temporary directory.
  void exportTo() {
    spawn([this]() -> async::Future<void> {
      auto path = co_await dialogs().chooseSavePath({.title = "Save file", .suggestedName = "export.json"});
      done.push_back(path ? "saved to " + path->filename().string() : "not saved");
    });
  }
};

// The controller and the test share one set of scripted dialogs: the test queues answers there
// before a question and reads afterwards what was asked.
class PageDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { controller.setDialogs(dialogs); }
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  RoomMenuController controller;
};

TEST_F(PageDialogsTest, AConfirmationGoesOnOnlyWithOkAndTheLoadingWorksOutcomeIsHandedBack) {
  // Answers are used in the order queued: cancel, dismiss, then ok with its loading for the first
  // three calls. The last ok and loading are for the fourth call below.
  dialogs->pressCancel().dismiss().pressOk().waitForLoading().pressOk().waitForLoading();
  controller.leave();
  controller.leave();
  controller.leave();
  controller.leaveAnswer.complete();
  testing::pumpEventQueue();
  ASSERT_EQ(controller.done, (std::vector<std::string>{"stayed", "stayed", "left"}));

  // The first completer already has its result, so the failing round needs a new one.
  controller.leaveAnswer = {};
  controller.leave();
  controller.leaveAnswer.completeError(std::runtime_error("M_FORBIDDEN"));
  testing::pumpEventQueue();
  EXPECT_EQ(controller.done.back(), "failed") << "the error reaches the controller as an outcome, not a throw";

  // Two refused confirmations, then twice a confirmation with its loading, make six. Index 3 is
  // the first loading, after three confirmations.
  ASSERT_EQ(dialogs->asked().size(), 6u);
  const auto& asked = dialogs->asked()[0];
  EXPECT_EQ(asked.kind, Kind::confirm);
  EXPECT_EQ(asked.title, "Leave the room?");
  EXPECT_EQ(asked.message, "You can come back.");
  EXPECT_TRUE(asked.isDestructive);
  EXPECT_EQ(dialogs->asked()[3].kind, Kind::loading);
}

TEST_F(PageDialogsTest, ATextIsValidatedAsTypedAndARefusalKeepsTheQuestionOpen) {
  // The two texts answer a single question: the empty one is refused and leaves it open, then
  // "Yard " is accepted. The cancel and the dismissal go to the other two calls.
  dialogs->enterText({"", "Yard "}).pressCancel().dismiss();
  controller.rename();
  controller.rename();
  controller.rename();
  testing::pumpEventQueue();
  EXPECT_EQ(controller.done, (std::vector<std::string>{"renamed to Yard ", "kept the name", "kept the name"}));
  EXPECT_EQ(dialogs->asked()[0].refusals, (std::vector<std::string>{"A name is needed"}));
}

TEST_F(PageDialogsTest, AChoiceAnswersTheValueOfTheChosenEntryAndNothingOtherwise) {
  // Picks the entry whose value is 0, the one that could be mistaken for no choice.
  dialogs->pick("Mute").pressCancel().dismiss();
  for (int i = 0; i < 3; ++i) controller.chooseLevel();
  testing::pumpEventQueue();
  EXPECT_EQ(controller.done, (std::vector<std::string>{"level 0", "no level", "no level"}));
  EXPECT_EQ(dialogs->asked()[0].choices,
            (std::vector<std::string>{"All messages", "Mentions only", "Mute"}));
  EXPECT_EQ(dialogs->asked()[0].title, "Notifications");
}

TEST_F(PageDialogsTest, ANoticeAndProgressOfLoadingWork) {
  dialogs->pressOk().dismiss().waitForLoading();
  controller.explain();
  controller.explain();
  controller.count();
  testing::pumpEventQueue();
  EXPECT_EQ(controller.done, (std::vector<std::string>{"explained", "dismissed", "counted 42"}));
  // The two notices come first, so the loading is question 2. The nullopt must be kept as a step
  // of its own, after the 0.5.
  EXPECT_EQ(dialogs->asked()[2].progress, (std::vector<std::optional<double>>{0.5, std::nullopt}));
}

TEST_F(PageDialogsTest, PickedFilesAreReadOnDemandAndACancelledChooserGivesNothing) {
  testing::TempDir dir;
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before it is read.
  std::ofstream(dir.file("a.png")) << "first";
  std::ofstream(dir.file("b.png")) << "second";
  dialogs->pickFiles({dir.file("a.png"), dir.file("b.png")}).pressCancel().saveHere(dir.file("out.json")).pressCancel();
  controller.attach();
  // Both files must be in before the next call, which keeps the order of the outcomes fixed.
  testing::runUntil([&] { return controller.done.size() == 2; });
  controller.attach();
  controller.exportTo();
  controller.exportTo();
  // Five outcomes: two files, one cancelled chooser and two save questions.
  testing::runUntil([&] { return controller.done.size() == 5; });
  EXPECT_EQ(controller.done, (std::vector<std::string>{"a.png: first", "b.png: second", "nothing attached",
                                                       "saved to out.json", "not saved"}));
  const auto& picked = dialogs->asked()[0];
  EXPECT_EQ(picked.kind, Kind::files);
  EXPECT_EQ(picked.filters, std::vector<std::string>{"Images"});
  EXPECT_TRUE(picked.allowMultiple);
  // The two file choosers are questions 0 and 1, so the first save question is number 2.
  EXPECT_EQ(dialogs->asked()[2].kind, Kind::save);
  EXPECT_EQ(dialogs->asked()[2].suggestedName, "export.json");
}

TEST_F(PageDialogsTest, AQuestionOpenWhenThePageClosesEndsWithItAndNothingResumes) {
  // A controller of its own, because it has to be destroyed in the middle of the test.
  auto closing = std::make_unique<RoomMenuController>();
  closing->setDialogs(dialogs);
  dialogs->leaveOpen();
  closing->leave();
  testing::pumpEventQueue();
  ASSERT_TRUE(dialogs->hasOpenQuestion());
  closing.reset();  // ASan: nothing may resume into it
  // Gives work that wrongly survived the page a chance to run and show itself.
  testing::pumpEventQueue();
  EXPECT_TRUE(dialogs->openQuestionDropped());
  EXPECT_FALSE(dialogs->hasOpenQuestion());
}

// The macro catches the failures that the scripted dialogs report, so they can be checked without
// failing this test.
TEST_F(PageDialogsTest, AQuestionTheScriptDoesNotExpectFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        controller.explain();
        testing::pumpEventQueue();
      },
      "the script does not expect");
  // A question without a scripted answer still gets one, the same as a dismissal, so the
  // controller goes on instead of waiting for good.
  EXPECT_EQ(controller.done, (std::vector<std::string>{"dismissed"})) << "answered with nothing";
  // The dialogs live inside the block, so they are destroyed there with their answer unused, and
  // the failure falls where the macro can catch it.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedDialogs strict;
        strict.pick("All messages");
      },
      "never asked");
}

}  // namespace
}  // namespace tandrel::app
