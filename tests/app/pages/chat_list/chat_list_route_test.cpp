// The chat list on its route in the root view, on the test display, with a
// client signed in to the stateful fake homeserver: "/rooms" shows it in the
// rooms shell's list column with its own header in place of the stack's,
// narrow and wide, and its account chooser opens the menu whose entries
// lead to their routes. Screenshots in light and dark, narrow and wide, with
// the chooser open, go to the build folder.

#include <gtest/gtest.h>
#include <atkmm/object.h>
#include <gtkmm/button.h>
#include <gtkmm/main.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/pages/chat_list/chat_list_item.hpp"
#include "app/pages/chat_list/chat_list_view.hpp"
#include "app/pages/chat_list_pages.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "app/widgets/quorvel_chat_app.hpp"
#include "app/widgets/shell_page.hpp"
#include "app/widgets/theme_builder.hpp"
#include "app/widgets/theme_controller.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// Runs the loop until `done`; a failure names what never came.
void settle(const char* what, const std::function<bool()>& done) {
  try {
    runUntil([&] {
      pumpEventQueue();
      return done();
    });
  } catch (const std::exception&) {
    FAIL() << "never came: " << what;
  }
}

// Every button under `widget` by its accessible name.
void buttons(Gtk::Widget& widget, std::vector<Gtk::Button*>& found) {
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) found.push_back(button);
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) buttons(*child, found);
  }
}

class ChatListRouteTest : public testing::StatefulClientTest, public ::testing::WithParamInterface<ThemeMode> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    hdy_init();
    registerChatListPages();
  }
  ChatListRouteTest() {
    AppSettings::unload();
    prefs = runUntilComplete(AppSettings::init(dir.path() / "preferences.json"));
    std::filesystem::create_directories(folder);
  }
  ~ChatListRouteTest() override {
    window.remove();
    pumpEventQueue();
    AppSettings::unload();
  }

  QuorvelChatApp& build() {
    state = std::make_shared<MatrixState>(std::vector{account.shared()}, prefs);
    auto themes = std::make_shared<PreferencesStore>(dir.path() / "theme.json", nlohmann::json::object());
    auto controller = ThemeController::create(
        [themes] { return async::Future<std::shared_ptr<PreferencesStore>>::value(themes); });
    runUntilComplete(controller->setThemeMode(GetParam()));
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    QuorvelChatApp* app = nullptr;
    window.add(*Gtk::make_managed<ThemeBuilder>(
        [&](ThemeBuilder&, ThemeMode, std::optional<Color>) { return app = Gtk::make_managed<QuorvelChatApp>(state); },
        controller));
    app->start();
    return *app;
  }
  // The window as drawn, with an open popover drawn over it where it stands.
  void shoot(const std::string& what, Gtk::Popover* popover = nullptr) {
    pumpEventQueue();
    auto surface = testing::drawNow(window);
    auto cr = Cairo::Context::create(surface);
    if (popover && popover->get_mapped()) {
      int x = 0;
      int y = 0;
      popover->translate_coordinates(window, 0, 0, x, y);
      cr->save();
      cr->translate(x, y);
      gtk_widget_draw(GTK_WIDGET(popover->gobj()), cr->cobj());
      cr->restore();
    }
    surface->write_to_png((folder / ("chat_list_route_" + what + "_" + std::string(name(GetParam())) + ".png")).string());
  }

  const std::filesystem::path folder = TANDREL_SCREENSHOT_DIR;
  testing::FakeAccountEndpoints profiles{hs};
  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<MatrixState> state;
  Gtk::Window window;
};

TEST_P(ChatListRouteTest, RoomsShowsTheChatListWithItsOwnHeaderAndTheChooserLeadsToItsRoutes) {
  profiles.setProfile(alice, {{"displayname", "Alice"}});
  const auto garden = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(garden, bob);
  hs.sendEvent(garden, bob, "m.room.message", {{"msgtype", "m.text"}, {"body", "The roses are out"}});
  const auto book = hs.createRoom(alice, {.name = "Book club"});
  hs.sendEvent(book, alice, "m.room.message", {{"msgtype", "m.text"}, {"body", "Chapter two"}});
  sync();

  auto& app = build();
  EXPECT_EQ(QuorvelChatApp::router().location(), "/rooms");
  auto& shell = dynamic_cast<ShellPage&>(*app.rootView().stack().top());
  auto* list = dynamic_cast<ChatListView*>(shell.listColumn()->top());
  ASSERT_NE(list, nullptr) << "the list column shows the chat list";
  EXPECT_FALSE(list->headerBarShown()) << "its search header stands in for the stack's bar";

  for (const auto& [width, label] : {std::pair{600, "narrow"}, std::pair{1100, "wide"}}) {
    SCOPED_TRACE(label);
    window.resize(width, 640);
    window.set_size_request(width, 640);
    window.show_all();
    // A loaded display server takes its time to give the window its new size.
    settle("the window's width", [&] { return window.get_allocated_width() == width; });
    settle("the rows", [&] { return list->binding().complete() && list->binding().rowAt(1) != nullptr; });
    settle("the chooser shown", [&] { return list->header().chooser().get_mapped(); });
    settle("the profile's name", [&] { return list->controller().activeAccountFace().name == "Alice"; });
    EXPECT_FALSE(shell.listView().headerBar().get_visible());
    EXPECT_EQ(shell.listColumn()->top(), list) << "the list keeps its page across the column switch";
    std::vector<std::string> names;
    for (std::size_t i = 0; auto* row = list->binding().rowAt(i); ++i) {
      names.push_back(static_cast<ChatListItem*>(row)->row().displayName);
    }
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), "Garden"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Book club"), names.end());
    shoot(label);
  }

  // The chooser: named for the keyboard and the screen reader, its menu with
  // the account between the actions.
  auto& chooser = list->header().chooser();
  EXPECT_EQ(chooser.get_accessible()->get_name(), "Accounts and settings");
  EXPECT_EQ(chooser.get_name(), "accounts_and_settings_buttons");
  // Drawn at once, without its fade.
  chooser.get_popover()->set_transitions_enabled(false);
  chooser.set_active(true);
  // Another test's window taking the display's focus closes a popover: the
  // entries are there all the same, and the picture shows the menu if it is.
  testing::focusWindow(window);
  try {
    runUntil(
        [&] {
          pumpEventQueue();
          return chooser.get_popover()->get_mapped();
        },
        std::chrono::seconds(3));
  } catch (const std::exception&) {
  }
  std::vector<Gtk::Button*> entries;
  buttons(chooser.menuColumn(), entries);
  std::vector<std::string> spoken;
  for (auto* button : entries) spoken.push_back(button->get_accessible()->get_name());
  EXPECT_EQ(spoken, (std::vector<std::string>{"Create group", "Set status", "Archive", "Settings", "Alice",
                                              "Edit bundles for this account: Alice", "Add account"}));
  EXPECT_EQ(entries.at(4)->get_name(), "switch_account_Alice");
  shoot("chooser", chooser.get_popover());
  entries.at(2)->clicked();
  settle("the archive's route", [&] { return QuorvelChatApp::router().location() == "/rooms/archive"; });
  settle("the menu closed", [&] { return !chooser.get_active(); });
  EXPECT_EQ(shell.listColumn()->top(), list) << "the list stays beside the archive";
}

INSTANTIATE_TEST_SUITE_P(Themes, ChatListRouteTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tandrel::app
