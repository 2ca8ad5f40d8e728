// The root view on the test display: the routed pages in the shells'
// columns, a resize across 840 pixels that moves the columns and keeps their
// pages, and back from the header bar and Alt+Left to the parent location.
// Screenshots in light and dark, narrow and wide, go to the build folder.

#include "app/widgets/quorvel_chat_app.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/utils/preferences_store.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "app/widgets/shell_page.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::app {
namespace {

// A list long enough to scroll, in the list column.
class SampleList : public PageView {
 public:
  explicit SampleList(Gtk::Widget& context) : PageView(context) {
    setTitle("Chats");
    auto* list = Gtk::make_managed<Gtk::ListBox>();
    // The margins alone give each row 20 pixels, so sixty rows make at least 1200. That is more
    // than a window 600 high plus the 200 that the resize test scrolls.
    for (int i = 1; i <= 60; ++i) {
      auto* row = Gtk::make_managed<Gtk::Label>("Room " + std::to_string(i));
      row->set_xalign(0);
      row->set_margin_start(16);
      row->set_margin_top(10);
      row->set_margin_bottom(10);
      list->append(*row);
    }
    list->get_accessible()->set_name("Chats");
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->add(*list);
    add(*scroll);
    show_all();
  }
  // Public so that the resize test can set the scroll position and read it back.
  Gtk::ScrolledWindow* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
};

// A conversation with a composer.
class SampleChat : public PageView {
 public:
  SampleChat(Gtk::Widget& context, const std::string& roomId) : PageView(context) {
    setTitle(roomId);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    auto* history = Gtk::make_managed<Gtk::Label>("History of " + roomId);
    // The history takes the spare height, which keeps the entry at the bottom.
    history->set_vexpand(true);
    column->pack_start(*history, true, true);
    draft->set_placeholder_text("Write a message…");
    draft->get_accessible()->set_name("Message");
    draft->set_margin_start(12);
    draft->set_margin_end(12);
    draft->set_margin_bottom(8);
    column->pack_start(*draft, false, false);
    add(*column);
    show_all();
  }
  // Public because one test leaves half-written text in it and another puts the focus there.
  Gtk::Entry* draft = Gtk::make_managed<Gtk::Entry>();
};

class QuorvelChatAppTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  // The page factories are registered on the class, not on an app object, so once for the whole
  // suite is enough. They must be in place before a test builds the app, which makes its pages
  // through them.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    hdy_init();
    QuorvelChatApp::registerPage(RoutePage::chatList, [](const RouterState&, Gtk::Widget& context) {
      return std::make_shared<SampleList>(context);
    });
    // The room id is read from the router state, so the page follows the location it is made for.
    QuorvelChatApp::registerPage(RoutePage::chat, [](const RouterState& state, Gtk::Widget& context) {
      return std::make_shared<SampleChat>(context, AppRoutes::chatRouteOf(state).roomId);
    });
  }

  // The user id and token are set before the client is handed over, so the state is built around
  // an account that already has both.
  QuorvelChatAppTest() {
    account.client().userID = "@alice:example.org";
    account.client().bearerToken = "token";
    state = std::make_shared<MatrixState>(std::vector<std::shared_ptr<matrix::Client>>{account.shared()}, nullptr);
  }

  // The root view in `window`, themed in the test's mode.
  QuorvelChatApp* build(Gtk::Window& window) {
    std::filesystem::create_directories(folder);
    auto store = std::make_shared<PreferencesStore>(folder / "root_view_preferences.json", nlohmann::json::object());
    auto controller = ThemeController::create(
        [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
    // The mode is in place before the builder exists, so the app is first built in it.
    testing::runUntilComplete(controller->setThemeMode(GetParam()));
    // The language is installed on the window before any widget is added, so it is already there
    // when the app is built.
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    QuorvelChatApp* app = nullptr;
    theme = Gtk::make_managed<ThemeBuilder>(
        [&](ThemeBuilder&, ThemeMode, std::optional<Color>) { return app = Gtk::make_managed<QuorvelChatApp>(state); },
        controller);
    // The app exists only once the builder has run its callback, and start() on the next line
    // needs it, so the builder has to be added first.
    window.add(*theme);
    app->start();
    return app;
  }

  // Casting to a reference throws std::bad_cast if the top page is of another type, so a wrong
  // root page ends the test instead of giving a null pointer.
  static ShellPage& roomsShell(QuorvelChatApp& app) {
    return dynamic_cast<ShellPage&>(*app.rootView().stack().top());
  }

  const std::filesystem::path folder = TANDREL_SCREENSHOT_DIR;
  testing::TempDir dir;
  // Declared after the folder it keeps its file in, so the folder is made first and removed last.
  testing::TestClient account{dir.file("alice")};
  std::shared_ptr<MatrixState> state;
  ThemeBuilder* theme = nullptr;
};

// The column pages are remembered by address, then the window goes from 1000 down to 700 and back,
// crossing the threshold in both directions. Equal addresses show that the columns were moved and
// not built again.
TEST_P(QuorvelChatAppTest, AResizeAcrossTheColumnThresholdMovesTheColumnsAndKeepsTheirPages) {
  Gtk::OffscreenWindow window;
  auto& app = *build(window);
  EXPECT_EQ(QuorvelChatApp::router().location(), "/rooms");
  QuorvelChatApp::router().go("/rooms/!a:example.org");
  window.set_size_request(1000, 600);
  window.show_all();

  auto& shell = roomsShell(app);
  auto* list = dynamic_cast<SampleList*>(shell.listColumn()->top());
  auto* chat = dynamic_cast<SampleChat*>(shell.pageColumn().top());
  ASSERT_NE(list, nullptr);
  ASSERT_NE(chat, nullptr);
  // Matching the mode is not enough. An adjustment cuts its value to the upper end minus the page
  // size, so the list must have more than 200 pixels to scroll before the value 200 can hold.
  const auto settled = [&](LayoutMode mode) {
    testing::runUntil([&] {
      auto adjustment = list->scroll->get_vadjustment();
      return shell.mode() == mode && adjustment->get_upper() > adjustment->get_page_size() + 200;
    });
    testing::pumpEventQueue();
    window.queue_draw();
    testing::pumpEventQueue();
  };
  settled(LayoutMode::column);
  // The draft text and the scroll position live only in the widgets, so a page that was rebuilt
  // would lose them even if it looked the same.
  chat->draft->set_text("Half-written reply");
  list->scroll->get_vadjustment()->set_value(200);

  const struct {
    int width;
    LayoutMode mode;
    const char* name;
  } steps[] = {{700, LayoutMode::oneColumn, "narrow"}, {1000, LayoutMode::column, "wide"}};
  for (const auto& step : steps) {
    // Adds the step's name to a failure message, since both steps run the same checks.
    SCOPED_TRACE(step.name);
    window.set_size_request(step.width, 600);
    settled(step.mode);
    EXPECT_EQ(&roomsShell(app), &shell);
    EXPECT_EQ(shell.listColumn()->top(), list);
    EXPECT_EQ(shell.pageColumn().top(), chat);
    EXPECT_EQ(chat->draft->get_text(), "Half-written reply");
    EXPECT_EQ(list->scroll->get_vadjustment()->get_value(), 200);
    // In one column the conversation covers the list.
    EXPECT_TRUE(shell.pageColumnShown());
    // A widget left out of the move would have some other topmost ancestor, so this shows that the
    // conversation is still inside the window.
    EXPECT_EQ(chat->get_toplevel(), &window);
    auto pixbuf = testing::drawnNow(window);
    ASSERT_TRUE(pixbuf);
    pixbuf->save((folder / ("root_view_" + std::string(step.name) + "_" + std::string(name(GetParam())) + ".png")).string(),
                 "png");
  }
}

TEST_P(QuorvelChatAppTest, BackAndAltLeftGoToTheParentLocationKeepingTheChatList) {
  Gtk::Window window;
  // 600 is below the threshold, so the conversation covers the list and going back has to uncover
  // it.
  window.set_default_size(600, 600);
  auto& app = *build(window);
  window.show_all();
  testing::focusWindow(window);
  auto& shell = roomsShell(app);
  // A GTK widget has a width of 1 until its first layout, so anything larger means the shell has
  // been laid out.
  testing::runUntil([&] { return shell.get_allocated_width() > 1; });
  auto* list = shell.listColumn()->top();

  QuorvelChatApp::router().go("/rooms/!a:example.org/details");
  testing::pumpEventQueue();
  // The page is looked up by the route's pattern, with the parameter left as :roomid, not by the
  // filled-in location. The raw pointer serves to check later that the same page is still there.
  auto* chatPage = QuorvelChatApp::router().pageOf("/rooms/:roomid").get();
  ASSERT_NE(chatPage, nullptr);
  EXPECT_TRUE(shell.pageColumnShown());

  // The header bar's back button, then Alt+Left from inside the conversation.
  shell.pageView().headerBar().backButton().clicked();
  testing::pumpEventQueue();
  // The first step back goes from details to the conversation beneath it, whose page must be the
  // one found earlier and not a new one. The second step then leads to /rooms.
  EXPECT_EQ(QuorvelChatApp::router().location(), "/rooms/!a:example.org");
  EXPECT_EQ(shell.pageColumn().top(), chatPage);
  // The key press travels from the focused widget, so the focus has to be inside the conversation
  // for Alt+Left to reach its stack.
  dynamic_cast<SampleChat*>(chatPage)->draft->grab_focus();
  testing::pressKey(window, GDK_KEY_Left, GDK_MOD1_MASK);
  testing::pumpEventQueue();
  EXPECT_EQ(QuorvelChatApp::router().location(), "/rooms");
  EXPECT_EQ(shell.listColumn()->top(), list);
  EXPECT_EQ(&roomsShell(app), &shell);
  // The location changes first and the column may follow later, so this is waited for instead of
  // checked at once.
  testing::runUntil([&] { return !shell.pageColumnShown(); });
}

// Each of the two tests runs once per mode, and the mode's name tells the runs apart.
INSTANTIATE_TEST_SUITE_P(LightAndDark, QuorvelChatAppTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tandrel::app
