// The frame on the test display: errors nobody caught reach the one handler,
// closing a page ends its work, the layouts switch at their widths, and snack
// bars and the loading dialog keep their times.

#include <gtest/gtest.h>
#include <glibmm/main.h>
#include <atkmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/adaptive_dialogs/show_ok_cancel_alert_dialog.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/layouts/layout_mode_builder.hpp"
#include "app/widgets/layouts/max_width_body.hpp"
#include "app/widgets/layouts/two_column_layout.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/log_capture.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    UncaughtErrors::install();
    // Some dialogs are up for a moment and gone before a test can look. The hook sees each "map"
    // signal of a widget as it is emitted, so these are counted too.
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &countDialogMaps, nullptr, nullptr);
  }
  // The first value of an emission is the widget that emits it. Only windows set transient for
  // another one count, which leaves out the tests' main window. Returning TRUE keeps the hook
  // installed; FALSE would remove it after the first signal.
  static gboolean countDialogMaps(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = g_value_get_object(&values[0]);
    if (GTK_IS_WINDOW(widget) && gtk_window_get_transient_for(GTK_WINDOW(widget))) ++dialogsMapped;
    return TRUE;
  }
  // Static because the hook is installed once for the whole suite and has no fixture to point to.
  // It keeps counting across tests, so a test that reads it sets it to 0 first.
  static inline int dialogsMapped = 0;
  void SetUp() override {
    // Errors are kept as text in the order they arrive. The handler uses this fixture, so TearDown
    // takes it away before the fixture ends.
    UncaughtErrors::setHandler([this](std::exception_ptr error) {
      errors.push_back(UncaughtErrors::describe(error));
    });
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  }
  void TearDown() override {
    UncaughtErrors::setHandler(nullptr);
    pumpEventQueue();
  }

  // Toplevel windows other than the test's own that are shown.
  int shownDialogs() {
    int count = 0;
    for (auto* w : Gtk::Window::list_toplevels()) {
      // Visible and transient for another window is what makes a toplevel a dialog here. GTK's own
      // helper windows and dialogs already hidden do not count.
      if (w != &window && w->get_visible() && w->get_transient_for()) ++count;
    }
    return count;
  }

  std::vector<std::string> errors;
  Gtk::Window window;
};

TEST_F(FrameTest, ThrowsFromEveryKindOfCallbackReachTheOneHandler) {
  async::Timer timer(std::chrono::milliseconds(1), [] { throw std::runtime_error("timer"); });
  Glib::signal_timeout().connect_once([] { throw std::runtime_error("glib timeout"); }, 1);
  Gtk::Button button;
  button.signal_clicked().connect([] { throw std::runtime_error("clicked"); });
  // The exception stops at the signal and goes to the handler, so clicked() returns normally and
  // the test goes on to the spawned work.
  button.clicked();
  async::spawn([]() -> async::Future<void> {
    co_await async::delay(std::chrono::milliseconds(1));
    throw std::runtime_error("spawned work");
  }());
  runUntil([&] { return errors.size() == 4; });
  // Three of the four wait about a millisecond each and may finish in any order, so the list is
  // sorted before it is compared.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"clicked", "glib timeout", "spawned work", "timer"}));
}

TEST_F(FrameTest, AHandlerThatThrowsItselfIsLoggedAndTheProcessGoesOn) {
  testing::LogCapture logs;
  UncaughtErrors::setHandler([](std::exception_ptr) { throw std::runtime_error("reporter broke"); });
  // report() must return although the handler throws. Both errors are then in the log, the
  // reported one first and the handler's own after it, so neither hides the other.
  UncaughtErrors::report(std::make_exception_ptr(std::runtime_error("first")));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].exception, "first");
  EXPECT_EQ(events[1].exception, "reporter broke");
}

// Asks the server once and shows how many answers it has.
class AskController : public PageController {
 public:
  // The flag belongs to the test and must outlive the controller, because it is written while the
  // controller's work is being ended.
  AskController(std::string url, bool& cleanedUp) : url_(std::move(url)), cleanedUp_(cleanedUp) {}
  int answers = 0;
  void ask() {
    spawn([this]() -> async::Future<void> {
      // The destructor runs when the coroutine ends, whether it reached its last line or was
      // dropped while awaiting. The flag therefore tells that the work is over, not that it
      // succeeded.
      struct CleanUp {
        bool& flag;
        ~CleanUp() { flag = true; }
      } cleanUp{cleanedUp_};
      auto response = co_await http_.get(url_);
      // This and the next line touch the controller after the wait, so they must not run once the
      // page is closed.
      answers += response.statusCode == 200 ? 1 : 0;
      notifyChanged();
    });
  }

 private:
  matrix::SoupHttpClient http_;
  std::string url_;
  bool& cleanedUp_;
};

// update() puts the number of answers into the width of a child widget. An update that came after
// closing would thus write to a real widget that is already freed, which a memory checker can
// notice.
class AskPage : public Page<AskController> {
 public:
  AskPage(std::string url, bool& cleanedUp) : Page(std::make_unique<AskController>(std::move(url), cleanedUp)) {
    add(*marker_);
  }
  int updates = 0;

 private:
  void update() override {
    ++updates;
    marker_->set_size_request(controller().answers, -1);
  }
  Gtk::Box* marker_ = Gtk::make_managed<Gtk::Box>();
};

TEST_F(FrameTest, ClosingAPageWhileItsWorkAwaitsTheServerRunsTheCleanUpAndTouchesNoWidget) {
  testing::FakeHomeserver server;
  std::vector<testing::PendingReply> held;
  // The reply is held back so that the page can be closed while the request is under way. The wait
  // below ends when the server has received it.
  server.on("GET", "/_matrix/client/versions")
      .replyLater([&](const testing::RecordedRequest&, testing::PendingReply reply) { held.push_back(reply); });
  bool cleanedUp = false;
  auto* page = Gtk::make_managed<AskPage>(server.url("/_matrix/client/versions"), cleanedUp);
  window.add(*page);
  page->controller().ask();
  runUntil([&] { return !held.empty(); });
  EXPECT_FALSE(cleanedUp);

  gtk_widget_destroy(GTK_WIDGET(page->gobj()));  // the page closes
  // Checked before the event loop runs again: closing the page ends its work at once and not at
  // some later turn.
  EXPECT_TRUE(cleanedUp);
  held[0].send(testing::Answer::json(200, {{"versions", {"v1.11"}}}));
  pumpEventQueue();  // ASan: a resumed page would write to freed widgets
  EXPECT_TRUE(errors.empty());
}

TEST_F(FrameTest, AnAnswerWhileThePageIsOpenRedrawsItOnce) {
  testing::FakeHomeserver server;
  server.on("GET", "/_matrix/client/versions").reply(200, {{"versions", {"v1.11"}}});
  bool cleanedUp = false;
  auto* page = Gtk::make_managed<AskPage>(server.url("/_matrix/client/versions"), cleanedUp);
  window.add(*page);
  page->controller().ask();
  runUntil([&] { return page->updates > 0; });
  // The loop goes on after the first update, so a second one still in the queue would be counted.
  pumpEventQueue();
  EXPECT_EQ(page->updates, 1);
  EXPECT_EQ(page->controller().answers, 1);
  EXPECT_TRUE(cleanedUp);
}

class DialogPage : public PageView {
 public:
  // The outer optional is empty until the dialog has ended. The inner one is what the dialog
  // returned, which can itself be empty, so a dialog closed without a choice differs from one
  // still open.
  std::optional<std::optional<OkCancelResult>> answer;
  void ask() {
    spawn([this]() -> async::Future<void> { answer = co_await showOkCancelAlertDialog(*this, {.title = "Sure?"}); });
  }
};

TEST_F(FrameTest, ClosingAPageClosesTheDialogItAwaits) {
  auto* page = Gtk::make_managed<DialogPage>();
  window.add(*page);
  window.show_all();
  page->ask();
  pumpEventQueue();
  EXPECT_EQ(shownDialogs(), 1);
  // Nobody answers the dialog. It goes because the page's spawned work, which awaits it, ends with
  // the page.
  gtk_widget_destroy(GTK_WIDGET(page->gobj()));
  pumpEventQueue();
  EXPECT_EQ(shownDialogs(), 0);
}

// Reads its texts while it is made, before it has a parent.
class TitledPage : public Page<PageController> {
 public:
  // The context given to Page is where L10n::of finds the texts, since the page has no parent yet
  // at this point. The label can therefore be filled in the constructor.
  explicit TitledPage(Gtk::Widget& context) : Page(context, std::make_unique<PageController>()) {
    title_->set_text(std::string(l10n::L10n::of(*this)->edit()));
    add(*title_);
  }
  std::string title() const { return title_->get_text(); }

 private:
  void update() override {}
  Gtk::Label* title_ = Gtk::make_managed<Gtk::Label>();
};

TEST_F(FrameTest, APageMadeForAPlaceReadsItsTextsInItsConstructor) {
  auto* stack = Gtk::make_managed<Gtk::Box>();
  window.add(*stack);
  auto* page = Gtk::make_managed<TitledPage>(*stack);
  EXPECT_EQ(page->title(), "Edit");
  // Placed elsewhere, it follows its parent.
  auto* other = Gtk::make_managed<Gtk::Box>();
  auto german = std::make_shared<const l10n::L10nDe>();
  // Here the German texts are installed on a box outside the window. Once the page is inside it,
  // the lookup must go by the real parent and no longer by the place named at construction.
  l10n::L10n::install(*other, german);
  other->add(*page);
  EXPECT_EQ(l10n::L10n::of(*page), german);
  // This box was never added to a window, so no parent will destroy it and the page inside it.
  gtk_widget_destroy(GTK_WIDGET(other->gobj()));
}

TEST_F(FrameTest, TheAfterFirstFrameHookRunsOnceAfterDrawingAndNotForAWidgetGoneBefore) {
  int runs = 0;
  auto* drawn = Gtk::make_managed<Gtk::Box>();
  auto* gone = Gtk::make_managed<Gtk::Box>();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->add(*drawn);
  column->add(*gone);
  window.add(*column);
  afterFirstFrame(*drawn, [&] { ++runs; });
  // Adding 100 makes a wrong call easy to tell from a repeated one: 101 would mean that the
  // destroyed widget's hook ran, 2 that the first hook ran twice.
  afterFirstFrame(*gone, [&] { runs += 100; });
  // The window is not shown yet, so handling all waiting events must not run a hook; only drawing
  // may.
  pumpEventQueue();
  EXPECT_EQ(runs, 0) << "ran before anything was drawn";
  gtk_widget_destroy(GTK_WIDGET(gone->gobj()));
  window.show_all();
  runUntil([&] { return runs > 0; });
  // A second frame is drawn on purpose, to show that the hook does not stay connected after the
  // first.
  window.queue_draw();
  pumpEventQueue();
  EXPECT_EQ(runs, 1);
}

TEST_F(FrameTest, TheColumnModesSwitchJustAboveTheirThresholds) {
  std::vector<LayoutMode> arranged;
  LayoutModeBuilder builder({}, [&](LayoutMode mode) {
    arranged.push_back(mode);
    return Gtk::make_managed<Gtk::Box>();
  });
  builder.show_all();
  // Both sides of each threshold, first growing and then shrinking, so the switch happens at the
  // same width in both directions. The step from 841 to 1330 keeps the mode and arranges nothing,
  // which leaves five arrangements for six widths.
  const struct {
    int width;
    LayoutMode mode;
  } cases[] = {{840, LayoutMode::oneColumn},
               {841, LayoutMode::column},
               {1330, LayoutMode::column},
               {1331, LayoutMode::threeColumn},
               {841, LayoutMode::column},
               {840, LayoutMode::oneColumn}};
  for (const auto& c : cases) {
    Gtk::Allocation allocation(0, 0, c.width, 600);
    // The builder is in no window, so its width is given by hand. The queue is emptied afterwards
    // so that a rearrangement left for the event loop is done before the checks.
    builder.size_allocate(allocation);
    pumpEventQueue();
    EXPECT_EQ(builder.mode(), c.mode) << c.width;
    EXPECT_EQ(arranged.back(), c.mode) << c.width;
  }
  // Once at the start, then only where the mode changed.
  EXPECT_EQ(arranged.size(), 5u);
}

// A page with a draft, a scrolled history and a question it awaits.
class DraftPage : public DialogPage {
 public:
  DraftPage() {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    auto* history = Gtk::make_managed<Gtk::Box>();
    // Far higher than the window, so that there is something to scroll and a position that could
    // be lost.
    history->set_size_request(-1, 3000);
    scroll->add(*history);
    scroll->set_vexpand(true);
    column->pack_start(*scroll, true, true);
    column->pack_start(*typing, false, false);
    column->pack_start(*draft, false, false);
    add(*column);
  }
  Gtk::Label* typing = Gtk::make_managed<Gtk::Label>("Alice is typing");
  Gtk::ScrolledWindow* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  Gtk::Entry* draft = Gtk::make_managed<Gtk::Entry>();
};

TEST_F(FrameTest, CrossingTheColumnThresholdMovesThePageWithItsDraftScrollFocusAndWork) {
  auto* list = Gtk::make_managed<Gtk::Label>("Chats");
  auto* page = Gtk::make_managed<DraftPage>();
  gpointer alive = page->gobj();
  // GObject sets the pointer to null when the page is finalized. It stays non-null through the
  // moves and becomes null at the end, which tells a moved page from one that was destroyed and
  // built again.
  g_object_add_weak_pointer(G_OBJECT(page->gobj()), &alive);
  int arranged = 0;
  // The callback puts the same two widgets into new containers each time and does not make them
  // anew. What the page holds survives only if the layout takes them out of the old arrangement
  // without destroying them.
  auto* layout = Gtk::make_managed<LayoutModeBuilder>(std::vector<Gtk::Widget*>{list, page}, [&](LayoutMode mode) {
    ++arranged;
    if (mode == LayoutMode::oneColumn) {
      auto* single = Gtk::make_managed<Gtk::Box>();
      single->pack_start(*page, true, true);
      return static_cast<Gtk::Widget*>(single);
    }
    return static_cast<Gtk::Widget*>(Gtk::make_managed<TwoColumnLayout>(*list, *page, false));
  });
  window.add(*layout);
  window.resize(800, 600);
  window.show_all();
  // A scroll position is limited to the present range, so 700 would be cut down if it were set
  // before the history had its height.
  runUntil([&] { return page->scroll->get_vadjustment()->get_upper() >= 3000; });
  page->draft->set_text("Half a message");
  page->draft->grab_focus();
  page->scroll->get_vadjustment()->set_value(700);
  page->ask();
  pumpEventQueue();
  ASSERT_EQ(shownDialogs(), 1);
  // Hidden after show_all(), so a rearrangement that simply shows everything again would bring it
  // back.
  page->typing->hide();

  for (const auto& [width, mode] : std::vector<std::pair<int, LayoutMode>>{
           {1000, LayoutMode::column}, {800, LayoutMode::oneColumn}, {1400, LayoutMode::threeColumn}}) {
    SCOPED_TRACE(width);
    // The mode can be right before the widgets are in place, so the wait below also asks for a new
    // arrangement and for a page with a size in it.
    const int before = arranged;
    window.resize(width, 600);
    // Placed anew and allocated in the new arrangement.
    runUntil([&, mode = mode] {
      return layout->mode() == mode && arranged > before && page->get_allocated_height() > 1 &&
             page->scroll->get_vadjustment()->get_upper() >= 3000;
    });
    pumpEventQueue();
    EXPECT_NE(alive, nullptr) << "the page was destroyed";
    // In one column the callback places the page alone, and the list stays without a parent until
    // a wider mode takes it in again.
    EXPECT_EQ(list->get_parent() != nullptr, mode != LayoutMode::oneColumn);
    EXPECT_EQ(page->draft->get_text(), "Half a message");
    EXPECT_EQ(window.get_focus(), page->draft);
    EXPECT_FALSE(page->typing->get_visible()) << "what the page hid came back";
    EXPECT_EQ(page->scroll->get_vadjustment()->get_value(), 700);
    EXPECT_EQ(shownDialogs(), 1) << "the question the page awaits is still open";
    EXPECT_FALSE(page->answer.has_value());
  }
  gtk_widget_destroy(GTK_WIDGET(layout->gobj()));
  pumpEventQueue();
  EXPECT_EQ(alive, nullptr) << "the page ends with the layout";
  EXPECT_EQ(shownDialogs(), 0);
}

TEST_F(FrameTest, MaxWidthBodyShowsACardOnlyAbove570) {
  auto* child = Gtk::make_managed<Gtk::Box>();
  MaxWidthBody body(child, false);
  // At 570 the child has the full width. At 571 the card takes 64 pixels, leaving 507. At 900
  // there would be 836 left, but the child stops at 570.
  for (const auto& [width, card, childWidth] :
       std::vector<std::tuple<int, bool, int>>{{570, false, 570}, {571, true, 571 - 64}, {900, true, 570}}) {
    Gtk::Allocation allocation(0, 0, width, 400);
    body.size_allocate(allocation);
    EXPECT_EQ(body.showsCard(), card) << width;
    EXPECT_EQ(child->get_allocated_width(), childWidth) << width;
  }
}

// The left column keeps its width at the window's left edge, also when what
// it shows asks to expand (a list's rows do).
TEST_F(FrameTest, TwoColumnLayoutsLeftColumnMakesRoomForTheRail) {
  // The rail adds 80 pixels to the left column, 460 instead of 380, whether or not its content
  // expands. Of 1200 pixels the right column keeps the rest less the divider: 819 without the rail
  // and 739 with it.
  for (const auto& [rail, expanding, width] :
       std::vector<std::tuple<bool, bool, int>>{{false, false, 380}, {true, false, 460}, {false, true, 380}, {true, true, 460}}) {
    auto* left = Gtk::make_managed<Gtk::Box>();
    auto* row = Gtk::make_managed<Gtk::Label>("A row");
    row->set_hexpand(expanding);
    left->pack_start(*row, true, true);
    auto* right = Gtk::make_managed<Gtk::Box>();
    TwoColumnLayout layout(*left, *right, rail);
    layout.show_all();
    Gtk::Allocation allocation(0, 0, 1200, 700);
    layout.size_allocate(allocation);
    EXPECT_EQ(left->get_allocation().get_x(), 0) << rail << expanding;
    EXPECT_EQ(left->get_allocated_width(), width) << rail << expanding;
    EXPECT_EQ(right->get_allocated_width(), 1200 - width - 1) << "the divider is one pixel";
    // Starting from a widget in the right column, the search for a host ends at the layout itself,
    // so a page shown there has its snack bars in the layout.
    EXPECT_EQ(SnackBarHost::of(*right), &layout);
  }
}

TEST_F(FrameTest, ASnackBarGoesAfterFourSecondsAndANewOneRestartsTheTime) {
  async::ScopedFakeClock clock;
  SnackBarHost host(Gtk::make_managed<Gtk::Box>());
  host.showSnackBar("first");
  clock->advance(std::chrono::milliseconds(3000));
  host.showSnackBar("second");
  // The second bar came at 3000 ms, so it stays until 7000. At 6999 the first bar's four seconds
  // are long over, and its timer must not have taken the second bar away. One more millisecond
  // ends it.
  clock->advance(std::chrono::milliseconds(3999));
  EXPECT_TRUE(host.isShowing());
  EXPECT_EQ(host.text(), "second");
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(host.isShowing());
}

// A page's snack bar through its dialogs: how it went, its action and close
// button, a kept one that outlasts any time, and a newer one replacing it.
TEST_F(FrameTest, APagesSnackBarTellsHowItWentAndAKeptOneStaysUntilItsActionIsTaken) {
  async::ScopedFakeClock clock;
  auto* content = Gtk::make_managed<Gtk::Box>();
  auto* host = Gtk::make_managed<SnackBarHost>(content);
  window.add(*host);
  window.show_all();
  WidgetPageDialogs dialogs(*content);
  // The error colours are a style class on the bar's child, so the check reads the class and not a
  // painted colour.
  const auto colours = [&] {
    return dynamic_cast<Gtk::Bin&>(host->bar()).get_child()->get_style_context()->has_class("error-container");
  };

  auto kept = dialogs.showSnackBar({.text = "A device is not verified",
                                    .actionLabel = "Settings",
                                    .showCloseIcon = true,
                                    .duration = std::chrono::seconds(15),
                                    .persist = true,
                                    .errorColors = true});
  // A minute is four times the duration given, which shows that persist overrides it.
  clock->advance(std::chrono::minutes(1));
  EXPECT_TRUE(host->isShowing());
  EXPECT_TRUE(host->actionButton().get_visible());
  EXPECT_EQ(host->actionButton().get_label(), "Settings");
  EXPECT_TRUE(host->closeButton().get_visible());
  EXPECT_TRUE(colours());
  host->actionButton().clicked();
  EXPECT_EQ(runUntilComplete(kept), SnackBarClosed::action);
  EXPECT_FALSE(host->isShowing());

  auto first = dialogs.showSnackBar({.text = "first"});
  auto second = dialogs.showSnackBar({.text = "second"});
  // The first bar's future must complete when the second takes its place, or whoever awaits it
  // would wait for good. The action button and the error colours of the earlier kept bar must be
  // gone as well, since one bar widget serves them in turn.
  EXPECT_EQ(runUntilComplete(first), SnackBarClosed::replaced);
  EXPECT_FALSE(host->actionButton().get_visible());
  EXPECT_FALSE(colours());
  clock->advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(runUntilComplete(second), SnackBarClosed::timedOut);

  auto closed = dialogs.showSnackBar({.text = "third", .showCloseIcon = true});
  host->closeButton().clicked();
  EXPECT_EQ(runUntilComplete(closed), SnackBarClosed::dismissed);
}

TEST_F(FrameTest, ColumnModeSnackBarsHaveACloseButtonAndNarrowOnesSpanTheWindow) {
  auto* host = Gtk::make_managed<SnackBarHost>(Gtk::make_managed<Gtk::Box>());
  window.add(*host);
  // One width on each side of the 840-pixel threshold for column mode.
  for (const auto& [width, column] : std::vector<std::pair<int, bool>>{{1000, true}, {600, false}}) {
    SCOPED_TRACE(width);
    window.resize(width, 500);
    window.show_all();
    runUntil([&, width = width] { return host->get_allocated_width() == width; });
    host->showSnackBar("Saved");
    // The bar gets its size in a later layout pass, so the test waits for it. In column mode the
    // bar is narrower than the window, and a width of 1 means that it has no real size yet.
    runUntil([&, width = width, column = column] {
      const int barWidth = host->bar().get_allocated_width();
      return column ? host->closeButton().get_visible() && barWidth > 1 && barWidth < width : barWidth == width;
    });
    EXPECT_EQ(host->closeButton().get_visible(), column);
    if (column) {
      // This is the name a screen reader announces for the button.
      EXPECT_EQ(host->closeButton().get_accessible()->get_name(), "Close");
      host->closeButton().clicked();
      EXPECT_FALSE(host->isShowing());
    } else {
      // The narrow bar has no close button to press, so it is hidden through the host.
      host->hideSnackBar();
    }
  }
}

TEST_F(FrameTest, LoadingDialogOpensForAValueAfter200MsAndClosesItselfAtOnce) {
  async::ScopedFakeClock clock;
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  // The dialog is due at 200 ms. A value at 0 or 150 ms comes first and no dialog is made; at 250
  // ms the dialog has been up for 50 ms and then closes without a press.
  const struct {
    int valueAfterMs;
    bool dialog;
  } cases[] = {{0, false}, {150, false}, {250, true}, {1000, true}};
  for (const auto& c : cases) {
    dialogsMapped = 0;
    auto result = showFutureLoadingDialog<int>(*context, {.future = [&]() -> async::Future<int> {
      co_await async::delay(std::chrono::milliseconds(c.valueAfterMs));
      co_return 7;
    }});
    // Time moves in steps of 10 ms with the event queue run in between, so the dialog's delay and
    // the value come due one after the other as in real time. The limit of 1100 ms covers the
    // slowest case and keeps a result that never comes from hanging the test.
    for (int ms = 0; ms < 1100 && !result.isDone(); ms += 10) {
      clock->advance(std::chrono::milliseconds(10));
      pumpEventQueue();
    }
    ASSERT_TRUE(result.isDone()) << c.valueAfterMs;
    auto outcome = result.get();
    ASSERT_TRUE(outcome.isValue());
    EXPECT_EQ(outcome.result(), 7);
    // The maps are counted because the dialog is already closing when the result is there, so
    // counting the visible ones would miss it.
    EXPECT_EQ(dialogsMapped, c.dialog ? 1 : 0) << c.valueAfterMs;
    pumpEventQueue();
    EXPECT_EQ(shownDialogs(), 0) << c.valueAfterMs;
  }
}

// The box is in no window, so there is nothing to attach a dialog to, even with the delay switched
// off. The work still runs, and its error comes back inside the outcome instead of being thrown at
// the caller.
TEST_F(FrameTest, LoadingWithoutAWindowLogsAndReturnsTheOutcomeWithoutADialog) {
  testing::LogCapture logs;
  Gtk::Box detached;
  auto result = runUntilComplete(showFutureLoadingDialog<void>(
      detached, {.future = []() -> async::Future<void> { throw std::runtime_error("offline"); }, .delay = false}));
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(UncaughtErrors::describe(result.error()), "offline");
  EXPECT_EQ(logs.titles(matrix::Level::error), std::vector<std::string>{"Unable to show loading dialog!"});
  EXPECT_EQ(shownDialogs(), 0);
}

TEST_F(FrameTest, AnErrorIsReturnedOnlyAfterCloseAndAnyOtherEndIsCanceled) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  // The future has already failed when the dialog code gets it, so the dialog is there for the
  // error and not for the waiting.
  auto failing = [] { return async::Future<int>::error(std::runtime_error("refused")); };
  auto closed = showFutureLoadingDialog<int>(*context, {.future = failing});
  runUntil([&] { return shownDialogs() == 1; });
  pumpEventQueue();
  EXPECT_FALSE(closed.isDone()) << "returned before Close";
  Gtk::Window* dialog = nullptr;
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (w != &window && w->get_visible()) dialog = w;
  }
  ASSERT_NE(dialog, nullptr);
  // Escape does not close it; only the Close button does.
  GdkEventAny event{GDK_DELETE, dialog->get_window()->gobj(), true};
  // This is the event a window manager sends when the user closes a window. The dialog must ignore
  // it and keep its result pending.
  dialog->event(reinterpret_cast<GdkEvent*>(&event));
  pumpEventQueue();
  EXPECT_FALSE(closed.isDone());
  auto* column = dynamic_cast<Gtk::Container*>(dialog->get_child());
  ASSERT_NE(column, nullptr);
  // Finds the Close button as the last child of the dialog's column, so the test depends on that
  // order.
  dynamic_cast<Gtk::Button*>(column->get_children().back())->clicked();
  auto outcome = runUntilComplete(closed);
  ASSERT_TRUE(outcome.isError());
  EXPECT_EQ(UncaughtErrors::describe(outcome.error()), "refused");

  // A dialog that ends without an answer (hidden by someone else).
  auto canceled = showFutureLoadingDialog<int>(*context, {.future = failing, .delay = false});
  runUntil([&] { return shownDialogs() == 1; });
  for (auto* w : Gtk::Window::list_toplevels()) {
    // Hiding stands for an end that nobody chose. The outcome is then the cancel error and not
    // "refused", because the user did not close the error message.
    if (w != &window && w->get_visible()) w->hide();
  }
  auto ended = runUntilComplete(canceled);
  ASSERT_TRUE(ended.isError());
  EXPECT_EQ(UncaughtErrors::describe(ended.error()), "FutureDialog canceled");
}

}  // namespace
}  // namespace tandrel::app
