// The choice sheet, the adaptive sheets and the builders on the test display.

#include <gtest/gtest.h>
#include <atkmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/stack.h>
#include <gtkmm/label.h>
#include <gtkmm/textview.h>
#include <gtkmm/listbox.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/link_opening.hpp"
#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/adaptive_dialogs/show_modal_action_popup.hpp"
#include "app/widgets/adaptive_dialogs/show_ok_cancel_alert_dialog.hpp"
#include "app/widgets/adaptive_dialogs/show_text_input_dialog.hpp"
#include "app/widgets/adaptive_dialogs/show_scaffold_dialog.hpp"
#include "app/widgets/hover_builder.hpp"
#include "app/widgets/page_controller.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/theme_builder.hpp"
#include "app/widgets/view_model_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntilComplete;

// Gives each test a window with the English strings installed, and helpers to find what the code
// under test has put on the display. Dialogs are top-level windows, so they are looked up in the
// toolkit's list and not among the window's children.
class AdaptiveWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check reports a missing display through its result, where gtk_init would end the
    // whole process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    // GTK is started through its C function and not through a Gtk::Main object, so gtkmm's wrapper
    // types have to be registered separately.
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override { l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>()); }
  // Members are destroyed after TearDown, so work still queued runs here while the window exists.
  void TearDown() override { pumpEventQueue(); }

  Gtk::Window* shownDialog() {
    // Takes the first visible window that has a parent window, or null if there is none. With
    // several dialogs open the result depends on the order of the list, so tests that stack
    // dialogs search by name or title.
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (w != &window && w->get_visible() && w->get_transient_for()) return w;
    }
    return nullptr;
  }

  // Searches depth first, a widget before its children, so the results are in tree order and can
  // be picked by index. The starting widget itself can match. Results are appended, so a vector
  // that is used again has to be cleared first.
  template <class T>
  static void collect(Gtk::Widget& widget, std::vector<T*>& out) {
    if (auto* hit = dynamic_cast<T*>(&widget)) out.push_back(hit);
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (auto* child : container->get_children()) collect(*child, out);
    }
  }

  Gtk::Window window;
};

TEST_F(AdaptiveWidgetsTest, AChoiceAnswersItsValueAndEveryOtherEndAnswersNothing) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  using Actions = std::vector<AdaptiveModalAction<int>>;
  const Actions actions{{.label = "Mute", .value = 1}, {.label = "Leave", .value = 2, .isDestructive = true}};

  auto chosen = showModalActionPopup<int>(*context, {.actions = actions, .title = "Room", .cancelLabel = "Back"});
  pumpEventQueue();
  ASSERT_NE(shownDialog(), nullptr);
  std::vector<Gtk::ListBox*> lists;
  collect(*shownDialog(), lists);
  ASSERT_EQ(lists.size(), 2u) << "the choices and the cancel row";
  // The first list holds the choices, so row 1 is "Leave" with the value 2.
  lists[0]->get_row_at_index(1)->activate();
  EXPECT_EQ(runUntilComplete(chosen), 2);

  auto canceled = showModalActionPopup<int>(*context, {.actions = actions, .cancelLabel = "Back"});
  pumpEventQueue();
  // The pointers in the vector belong to the sheet that has just ended.
  lists.clear();
  collect(*shownDialog(), lists);
  // The cancel row sits alone in the second list, hence index 0.
  lists[1]->get_row_at_index(0)->activate();
  EXPECT_EQ(runUntilComplete(canceled), std::nullopt);

  // Neither title nor message nor cancel label: one list, nothing above it.
  auto dismissed = showModalActionPopup<int>(*context, {.actions = actions});
  pumpEventQueue();
  lists.clear();
  std::vector<Gtk::Separator*> dividers;
  collect(*shownDialog(), lists);
  collect(*shownDialog(), dividers);
  EXPECT_EQ(lists.size(), 1u);
  EXPECT_TRUE(dividers.empty());
  // Closing the window has to complete the future as well, or a caller awaiting it would hang.
  shownDialog()->close();
  EXPECT_EQ(runUntilComplete(dismissed), std::nullopt);
}

TEST_F(AdaptiveWidgetsTest, AConfirmationFromInsideADialogOrASheetFindsThePagesContext) {
  auto store = std::make_shared<PreferencesStore>(std::filesystem::path(), nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  auto* page = Gtk::make_managed<Gtk::Box>();
  auto* host = Gtk::make_managed<SnackBarHost>(page);
  // The theme builder wraps the snack bar host, which wraps the page, so both are ancestors of the
  // page. A dialog's content has neither above it in its own window and must reach them through
  // the page that opened it.
  window.add(*Gtk::make_managed<ThemeBuilder>([host](ThemeBuilder&, ThemeMode, std::optional<Color>) { return host; },
                                              controller));
  window.show_all();
  const auto english = l10n::L10n::of(window);
  using Open = std::function<async::Future<std::optional<int>>(DialogContentBuilder<int>)>;
  // Both ways of opening have the same shape, so the same steps run for each.
  const std::pair<const char*, Open> kinds[] = {
      {"scaffold dialog", [&](DialogContentBuilder<int> b) { return showScaffoldDialog<int>(*page, std::move(b)); }},
      {"bottom sheet", [&](DialogContentBuilder<int> b) { return showAdaptiveBottomSheet<int>(*page, std::move(b)); }},
  };
  for (const auto& [kind, open] : kinds) {
    SCOPED_TRACE(kind);
    Gtk::Box* content = nullptr;
    // The builder stores the box as it returns it, which gives the test a widget inside the dialog
    // to open the next one from.
    auto outer = open([&](DialogCloser<int>) { return content = Gtk::make_managed<Gtk::Box>(); });
    pumpEventQueue();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(SnackBarHost::of(*content), host);
    EXPECT_EQ(&ThemeBuilder::of(*content), controller.get());

    // A "Leave?" question from the sheet, and a dialog from that dialog.
    auto leave = showOkCancelAlertDialog(*content, {.title = "Leave?"});
    pumpEventQueue();
    Gtk::Button* ok = nullptr;
    // Two dialogs are open here and shownDialog could return either, so the button is looked for
    // by name in each visible window.
    for (auto* w : Gtk::Window::list_toplevels()) {
      std::vector<Gtk::Button*> buttons;
      if (w->get_visible()) collect(*w, buttons);
      for (auto* b : buttons) {
        if (b->get_name() == "ok_cancel_alert_dialog_ok_button") ok = b;
      }
    }
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->get_label(), "Ok");
    EXPECT_EQ(l10n::L10n::of(*ok), english);
    EXPECT_EQ(SnackBarHost::of(*ok), host);
    // This notice is opened from a button two dialogs away from the page.
    auto notice = showOkAlertDialog(*ok, {.title = "Left"});
    pumpEventQueue();
    ASSERT_NE(shownDialog(), nullptr);
    // The question is answered while the notice opened from it is still up, and its result has to
    // arrive all the same.
    ok->clicked();
    EXPECT_EQ(runUntilComplete(leave), OkCancelResult::ok);
    // One at a time: a modal dialog holds back the others' close requests.
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (w->get_visible() && w->get_title() == "Left") w->close();
    }
    EXPECT_EQ(runUntilComplete(notice), std::nullopt);
    // The question and the notice have ended, which leaves the outer dialog as the one to be
    // found.
    shownDialog()->close();
    EXPECT_EQ(runUntilComplete(outer), std::nullopt);
  }
}

TEST_F(AdaptiveWidgetsTest, ANarrowBottomSheetIsAtMostTheWindowLess32And600High) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  // For a height of 500 the window decides: 500 - 32 = 468. For 1000 the result would be 968, so
  // the fixed limit of 600 applies.
  for (const auto& [height, limit] : std::vector<std::pair<int, int>>{{500, 468}, {1000, 600}}) {
    window.resize(600, height);
    window.show_all();
    // The sheet reads the window's size, which a shown window has only once
    // the display has configured it; a busy display takes its time.
    testing::runUntil([&, height = height] {
      int w = 0;
      int h = 0;
      window.get_size(w, h);
      return w == 600 && h == height;
    });
    auto sheet = showAdaptiveBottomSheet<int>(*context, [](DialogCloser<int>) {
      auto* tall = Gtk::make_managed<Gtk::Box>();
      // The content asks for more than either limit, so it would overflow the window if the sheet
      // simply took its height.
      tall->set_size_request(100, 2000);
      return tall;
    });
    pumpEventQueue();
    std::vector<Gtk::ScrolledWindow*> scrolls;
    collect(*shownDialog(), scrolls);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0]->get_max_content_height(), limit) << height;
    shownDialog()->close();
    EXPECT_EQ(runUntilComplete(sheet), std::nullopt);
    // The next round resizes the window and shows it again.
    window.hide();
  }
}

TEST_F(AdaptiveWidgetsTest, WorkOfADialogsContentEndsWhenItCloses) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  async::Completer<int> server;
  bool cleanedUp = false;
  bool resumed = false;
  auto closed = showScaffoldDialog<int>(*context, [&](DialogCloser<int> closer) {
    closer.spawn([&, closer, answer = server.future()]() mutable -> async::Future<void> {
      // A local of the coroutine, so its destructor runs when the coroutine's frame is destroyed,
      // even if the co_await below never returns. That is how the test sees the work end.
      struct CleanUp {
        bool& flag;
        ~CleanUp() { flag = true; }
      } cleanUp{cleanedUp};
      const int value = co_await std::move(answer);
      resumed = true;
      closer.close(value);
    });
    return Gtk::make_managed<Gtk::Box>();
  });
  pumpEventQueue();
  shownDialog()->close();
  EXPECT_EQ(runUntilComplete(closed), std::nullopt);
  // The frame has to be gone before the server answers, since the work refers to things that may
  // end with the dialog.
  EXPECT_TRUE(cleanedUp);
  // A late answer. Work that was still waiting would now resume, set the flag and try to close a
  // dialog that is already closed.
  server.complete(1);
  pumpEventQueue();
  EXPECT_FALSE(resumed);
}

TEST_F(AdaptiveWidgetsTest, APromptWithoutALineLimitTakesSeveralLinesAndShowsItsHint) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  // No line limit is given, and that makes the field a multi-line one.
  auto text = showTextInputDialog(*context, {.title = "Topic", .hintText = "What is it about?"});
  pumpEventQueue();
  std::vector<DialogTextField*> fields;
  collect(*shownDialog(), fields);
  ASSERT_EQ(fields.size(), 1u);
  ASSERT_TRUE(fields[0]->isMultiline());
  EXPECT_TRUE(fields[0]->showsHint());
  // The hint also serves as the accessible name, so a screen reader can tell what the field is
  // for.
  EXPECT_EQ(fields[0]->input().get_accessible()->get_name(), "What is it about?");
  std::vector<Gtk::TextView*> views;
  collect(*shownDialog(), views);
  ASSERT_EQ(views.size(), 1u);
  // The spaces at both ends and the line break are deliberate: the answer has to come back exactly
  // as typed, without trimming.
  views[0]->get_buffer()->set_text(" first\nsecond ");
  EXPECT_FALSE(fields[0]->showsHint()) << "the hint stays over the text";
  std::vector<Gtk::Button*> buttons;
  collect(*shownDialog(), buttons);
  // Buttons are collected in tree order, and OK is the last of them.
  ASSERT_EQ(buttons.back()->get_label(), "Ok");
  buttons.back()->clicked();
  EXPECT_EQ(runUntilComplete(text), " first\nsecond ");
}

TEST_F(AdaptiveWidgetsTest, AnObscuredPromptHidesItsCharactersAlsoWithoutALineLimit) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  auto text = showTextInputDialog(*context, {.title = "Passphrase", .obscureText = true});
  pumpEventQueue();
  // An entry can hide its characters and a text view can't, so obscuring has to win over the
  // missing line limit that would otherwise give several lines.
  std::vector<Gtk::Entry*> entries;
  collect(*shownDialog(), entries);
  ASSERT_EQ(entries.size(), 1u) << "an obscured field is one line";
  EXPECT_FALSE(entries[0]->get_visibility());
  EXPECT_EQ(entries[0]->get_invisible_char(), U'•');
  entries[0]->set_text("secret words");
  entries[0]->activate();  // Enter presses OK
  EXPECT_EQ(runUntilComplete(text), "secret words");
}

TEST_F(AdaptiveWidgetsTest, ALinkInADialogsTextOpensThroughTheLinkOpener) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  std::vector<std::pair<Gtk::Widget*, std::string>> opened;
  // The opener captures a local vector by reference, so it must not outlive this test; it is
  // removed again below.
  setLinkOpener([&](Gtk::Widget& from, const std::string& address) { opened.emplace_back(&from, address); });
  auto answer = showOkCancelAlertDialog(*context, {.title = "Terms", .message = "Read https://example.org/terms first"});
  pumpEventQueue();
  std::vector<Gtk::Label*> labels;
  collect(*shownDialog(), labels);
  Gtk::Label* message = nullptr;
  for (auto* label : labels) {
    // get_text returns the text without its markup, so the plain message matches although the
    // label shows a link. The title is a label too, which is why the text is compared.
    if (label->get_text() == "Read https://example.org/terms first") message = label;
  }
  ASSERT_NE(message, nullptr);
  gboolean handled = FALSE;
  // Emitting the signal takes the place of a click. Its boolean result comes back through the last
  // argument, and TRUE stops the default handler.
  g_signal_emit_by_name(message->gobj(), "activate-link", "https://example.org/terms", &handled);
  setLinkOpener(nullptr);
  EXPECT_TRUE(handled) << "the toolkit's own handler would open it too";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, "https://example.org/terms");
  // The opener is handed a widget inside the dialog, so whatever it opens can be placed relative
  // to that dialog and not to the window behind it.
  EXPECT_TRUE(opened[0].first->is_ancestor(*shownDialog()));
  shownDialog()->close();
  EXPECT_EQ(runUntilComplete(answer), std::nullopt);
}

class Counter : public PageController {
 public:
  int value = 0;
  // The value changes before the notice goes out, so a listener that reads it sees the new one.
  void bump() {
    ++value;
    notifyChanged();
  }
};

TEST_F(AdaptiveWidgetsTest, AViewModelIsMadeOnFirstDisplayItsContentUpdatedInPlaceAndGoesWithItsBuilder) {
  int created = 0;
  int built = 0;
  std::vector<int> updatedWith;
  Gtk::Entry* entry = nullptr;
  auto* child = Gtk::make_managed<Gtk::Box>();
  // The first callback makes the view model, the second builds the content once, and the third
  // brings that content up to date after a change. The child is passed through to the second,
  // which has to place it.
  auto* builder = Gtk::make_managed<ViewModelBuilder<Counter>>(
      [&] {
        ++created;
        return std::make_unique<Counter>();
      },
      [&](Gtk::Widget&, Counter&, Gtk::Widget* handed) {
        ++built;
        auto* box = Gtk::make_managed<Gtk::Box>();
        box->add(*handed);
        box->add(*(entry = Gtk::make_managed<Gtk::Entry>()));
        return box;
      },
      [&](Gtk::Widget&, Counter& counter) { updatedWith.push_back(counter.value); }, child);
  EXPECT_EQ(created, 0) << "made before it was shown";
  window.add(*builder);
  window.show_all();
  ASSERT_NE(builder->viewModel(), nullptr);
  entry->set_text("half a sent");
  entry->grab_focus();
  // Two changes before the queue runs are merged into one update. The list therefore holds 0 from
  // the first display and then 2, with no entry for 1.
  builder->viewModel()->bump();
  builder->viewModel()->bump();
  pumpEventQueue();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(updatedWith, (std::vector<int>{0, 2}));
  EXPECT_EQ(entry->get_text(), "half a sent") << "typed text survives a change";
  // Rebuilding the content would have replaced the entry and lost both its text and the focus.
  EXPECT_EQ(window.get_focus(), entry);
  EXPECT_TRUE(child->is_ancestor(*builder));
  gtk_widget_destroy(GTK_WIDGET(builder->gobj()));  // ASan: the view model and child go with it
  pumpEventQueue();
}

TEST_F(AdaptiveWidgetsTest, HoverUpdatesTheSameContentOnEnteringAndLeavingOnly) {
  std::vector<Gtk::Widget*> built;
  std::vector<std::pair<Gtk::Widget*, bool>> updates;
  auto& hover = *Gtk::make_managed<HoverBuilder>(
      [&](Gtk::Widget&) {
        built.push_back(Gtk::make_managed<Gtk::Box>());
        return built.back();
      },
      [&](Gtk::Widget& content, bool hovered) { updates.emplace_back(&content, hovered); });
  window.add(hover);
  window.show_all();
  // Sends a crossing event straight to the widget, so the test doesn't depend on where the real
  // pointer is.
  const auto cross = [&](GdkEventType type, GdkNotifyType detail) {
    GdkEventCrossing event{};
    event.type = type;
    event.detail = detail;
    // gobj adds no reference, and none is needed: the event is a local that is not passed to
    // gdk_event_free, so nothing releases the window.
    event.window = hover.get_window()->gobj();
    event.send_event = true;
    hover.event(reinterpret_cast<GdkEvent*>(&event));
  };
  cross(GDK_ENTER_NOTIFY, GDK_NOTIFY_NONLINEAR);
  cross(GDK_LEAVE_NOTIFY, GDK_NOTIFY_INFERIOR);  // onto its own child
  cross(GDK_ENTER_NOTIFY, GDK_NOTIFY_INFERIOR);  // back from it
  cross(GDK_LEAVE_NOTIFY, GDK_NOTIFY_NONLINEAR);
  ASSERT_EQ(built.size(), 1u);
  // The first entry is the initial update, not hovered. The two inferior crossings stay within the
  // widget and add nothing, so hover content doesn't flicker as the pointer passes over a child.
  EXPECT_EQ(updates, (std::vector<std::pair<Gtk::Widget*, bool>>{{built[0], false}, {built[0], true}, {built[0], false}}));
}

TEST(LinkifyMarkupTest, AddressesBecomeLinksAndEverythingElseIsEscaped) {
  // The full stop after c=2, the comma after the mail address and the closing bracket stay outside
  // their links. An ampersand is escaped both in the address and in the visible text, as the
  // result is parsed as markup. Other schemes, such as javascript and ftp, remain plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"no <b>markup</b> & co", "no &lt;b&gt;markup&lt;/b&gt; &amp; co"},
      {"see https://example.org/a?b=1&c=2.", "see <a href=\"https://example.org/a?b=1&amp;c=2\">"
                                             "https://example.org/a?b=1&amp;c=2</a>."},
      {"mail bob@example.org, please", "mail <a href=\"mailto:bob@example.org\">bob@example.org</a>, please"},
      {"(http://x.io)", "(<a href=\"http://x.io\">http://x.io</a>)"},
      {"javascript:alert(1) ftp://x", "javascript:alert(1) ftp://x"},
  };
  for (const auto& [text, markup] : cases) EXPECT_EQ(linkifyMarkup(text), markup) << text;
}

TEST_F(AdaptiveWidgetsTest, ANoticeWithoutALabelShowsCloseWhichAnswersOk) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  auto answer = showOkAlertDialog(*context, {.title = "Done"});
  pumpEventQueue();
  std::vector<Gtk::Button*> buttons;
  collect(*shownDialog(), buttons);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->get_label(), "Close");
  // Pressing the button answers ok, while closing a notice by its window gives no value, as the
  // nested dialogs above show.
  buttons[0]->clicked();
  EXPECT_EQ(runUntilComplete(answer), OkCancelResult::ok);
}

TEST_F(AdaptiveWidgetsTest, LoadingProgressShowsHalfThenTurnsIndeterminate) {
  auto* context = Gtk::make_managed<Gtk::Box>();
  window.add(*context);
  window.show_all();
  async::Completer<int> work;
  ProgressSink progress;
  // The sink is copied out so that the test can report progress itself, both during the work and
  // after it.
  auto result = showFutureLoadingDialog<int>(*context, {.futureWithProgress = [&](ProgressSink sink) {
                                                          progress = sink;
                                                          return work.future();
                                                        },
                                                        .delay = false});
  // With the delay off, the dialog is up once the queue has been pumped, although the work is
  // still unfinished.
  pumpEventQueue();
  std::vector<Gtk::Stack*> indicators;
  collect(*shownDialog(), indicators);
  ASSERT_EQ(indicators.size(), 1u);
  EXPECT_EQ(indicators[0]->get_visible_child_name(), "indeterminate");
  // Nothing is pumped between the report and the check, so the indicator has to switch within the
  // call itself.
  progress(0.5);
  EXPECT_EQ(indicators[0]->get_visible_child_name(), "determinate");
  // No value means the progress is unknown again, which has to be told apart from a progress of
  // zero.
  progress(std::nullopt);
  EXPECT_EQ(indicators[0]->get_visible_child_name(), "indeterminate");
  work.complete(3);
  EXPECT_EQ(runUntilComplete(result).result(), 3);
  // The copied sink outlives the dialog, so a late report must not reach widgets that are gone.
  progress(1.0);  // after the dialog: goes nowhere
}

}  // namespace
}  // namespace tandrel::app
