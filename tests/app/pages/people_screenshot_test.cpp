// The user dialog and the permissions page of a real room, drawn in light
// and dark and saved as PNG files in the build folder to be looked at.

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <filesystem>
#include <string>

#include "app/pages/chat_permissions_settings/chat_permissions_settings.hpp"
#include "app/widgets/adaptive_dialogs/user_dialog.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver_presence.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::app {
namespace {

// Each test body runs once per ThemeMode, on a room that the stateful base fixture has started and
// loaded. The parameter goes into the theme controller and into the name of the saved file, so the
// runs do not overwrite each other. No pixel is compared: a test fails when nothing could be
// drawn, and how the pages look is judged from the PNG files.
class PeopleScreenshotTest : public testing::StatefulRoomClientTest,
                             public ::testing::WithParamInterface<ThemeMode> {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check reports a missing display instead of ending the process, and the assertion
    // then returns before gtkmm is set up.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    // gtk_init_check starts the C library alone; the C++ wrappers need their types registered as
    // well before a widget is made.
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    roomOptions.name = "Garden";
    start();
    testing::runUntilComplete(room->postLoad());
  }

  // Draws what `build` makes in the theme and saves it.
  Glib::RefPtr<Gdk::Pixbuf> shoot(const std::string& name, int width, int height,
                                  std::function<Gtk::Widget*(Gtk::Widget&)> build) {
    const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    auto store = std::make_shared<PreferencesStore>(folder / "people_preferences.json", nlohmann::json::object());
    // The store is handed over as a future that is already complete, so choosing the theme waits
    // for no file dialog or service.
    auto theme = ThemeController::create(
        [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
    testing::runUntilComplete(theme->setThemeMode(GetParam()));
    Gtk::OffscreenWindow window;
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    auto* builder = Gtk::make_managed<ThemeBuilder>(
        [build](ThemeBuilder& context, ThemeMode, std::optional<Color>) {
          // The frame is built before it is placed in the window.
          l10n::L10n::install(context, std::make_shared<const l10n::L10nEn>());
          return build(context);
        },
        theme);
    window.add(*builder);
    window.set_size_request(width, height);
    window.show_all();
    // A fixed number of turns lets replies and layout settle before the picture is taken; no
    // condition is awaited here.
    for (int i = 0; i < 20; ++i) testing::pumpEventQueue();
    window.queue_draw();
    testing::pumpEventQueue();
    auto pixbuf = testing::drawnNow(window);
    // An ASSERT cannot stand in a function that returns a value, so the null pixbuf is passed on
    // and the caller asserts on it.
    EXPECT_TRUE(pixbuf);
    const auto file = folder / (name + "_" + std::string(app::name(GetParam())) + ".png");
    if (pixbuf) pixbuf->save(file.string(), "png");
    return pixbuf;
  }
};

TEST_P(PeopleScreenshotTest, TheUserDialogAndThePermissionsPage) {
  testing::FakePresence presence(hs);
  // The angle brackets, the multi-byte character and the link show whether the status is drawn as
  // plain text; the display name below carries tags for the same reason.
  presence.set("@bob:localhost", {{"presence", "online"},
                                  {"currently_active", true},
                                  {"status_msg", "Out in the <garden> \xF0\x9F\x8C\xBB see https://example.org"}});
  auto dialog = shoot("user_dialog", 420, 300, [this](Gtk::Widget& context) {
    auto controller = std::make_unique<UserDialogController>(
        client, matrix::Profile{.displayName = "Bob <b>van</b> Dam", .userId = "@bob:localhost"},
        l10n::L10n::of(context));
    return makeUserDialogContent(std::move(controller));
  });
  ASSERT_TRUE(dialog);
  auto page = shoot("permissions_page", 720, 1100, [this](Gtk::Widget& context) {
    return Gtk::make_managed<ChatPermissionsSettings>(context, client, fakeRoom.id);
  });
  ASSERT_TRUE(page);
}

// The theme's name becomes the suffix of the test's name, which must differ between the two
// values.
INSTANTIATE_TEST_SUITE_P(LightDark, PeopleScreenshotTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(app::name(info.param)); });

}  // namespace
}  // namespace tandrel::app
