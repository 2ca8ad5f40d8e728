// The chat-backup page (its passphrase, restore and recovery-key screens)
// narrow and wide, and the key-verification dialog at its emoji step, drawn
// in light and dark and saved as PNG files in the build folder to be looked
// at; every control they show has an accessible name and takes the focus.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/pages/bootstrap/bootstrap_page.hpp"
#include "app/pages/key_verification/key_verification_dialog.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/crypto_setup_stand_in.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;

// The controls under `widget` that are shown, by their accessible names
// ("" for one without), and whether each can take the focus.
void controlsOf(Gtk::Widget& widget, std::vector<std::pair<std::string, bool>>& found) {
  if (!widget.get_visible() || !widget.get_child_visible()) return;
  if (dynamic_cast<Gtk::Button*>(&widget) || dynamic_cast<Gtk::Entry*>(&widget)) {
    found.emplace_back(widget.get_accessible()->get_name(), widget.get_can_focus());
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    // A stack shows one child: the others are not on screen.
    if (auto* stack = dynamic_cast<Gtk::Stack*>(container)) {
      if (auto* shown = stack->get_visible_child()) controlsOf(*shown, found);
      return;
    }
    for (auto* child : container->get_children()) controlsOf(*child, found);
  }
}

class BootstrapScreenshotTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    // The wide frame without its moving particles: the loop settles, and
    // the pictures do not depend on when they were taken.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  }
  BootstrapScreenshotTest() { testing::signInWithoutRequest(account.client(), hs, alice); }

  // Draws what `build` makes in the theme, lets `act` move it on, and saves
  // it; every control shown must be named and take the focus.
  void shoot(const std::string& name, int width, int height, std::function<Gtk::Widget*(Gtk::Widget&)> build,
             std::function<void()> act = {}) {
    const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    auto store = std::make_shared<PreferencesStore>(folder / "bootstrap_preferences.json", nlohmann::json::object());
    auto theme = ThemeController::create(
        [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
    testing::runUntilComplete(theme->setThemeMode(GetParam()));
    Gtk::OffscreenWindow window;
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    Gtk::Widget* built = nullptr;
    auto* builder = Gtk::make_managed<ThemeBuilder>(
        [&](ThemeBuilder& context, ThemeMode, std::optional<Color>) {
          l10n::L10n::install(context, std::make_shared<const l10n::L10nEn>());
          built = build(context);
          return built;
        },
        theme);
    window.add(*builder);
    window.set_default_size(width, height);
    window.set_size_request(width, height);
    window.show_all();
    // The theme may build the content once more when it has loaded.
    for (int still = 0, i = 0; still < 20 && i < 500; ++i) {
      auto* before = built;
      pumpEventQueue();
      g_usleep(2000);
      still = built == before ? still + 1 : 0;
    }
    if (act) act();
    for (int i = 0; i < 20; ++i) pumpEventQueue();
    window.queue_draw();
    pumpEventQueue();
    auto pixbuf = testing::drawnNow(window);
    ASSERT_TRUE(pixbuf);
    pixbuf->save((folder / (name + "_" + std::string(app::name(GetParam())) + ".png")).string(), "png");

    std::vector<std::pair<std::string, bool>> controls;
    controlsOf(window, controls);
    EXPECT_FALSE(controls.empty());
    for (const auto& [accessible, focusable] : controls) {
      EXPECT_FALSE(accessible.empty()) << name << ": a control without a name";
      EXPECT_TRUE(focusable) << name << ": " << accessible << " cannot take the focus";
    }
  }

  BootstrapPage* page(Gtk::Widget& context) {
    return Gtk::make_managed<BootstrapPage>(
        context, BootstrapViewModel::Options{.client = account.shared(),
                                             .crypto = crypto,
                                             .l10n = std::make_shared<const l10n::L10nEn>(),
                                             .go = [](std::string) {}});
  }

  testing::StatefulHomeserver hs;
  testing::FakeUser alice = hs.addUser("@alice:localhost", "password");
  testing::TempDir dir;
  testing::TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<testing::CryptoSetupStandIn> crypto = std::make_shared<testing::CryptoSetupStandIn>();
};

TEST_P(BootstrapScreenshotTest, TheBackupPageNarrowAndWide) {
  BootstrapPage* shown = nullptr;
  for (const auto& [size, width] : {std::pair{"narrow", 420}, std::pair{"wide", 1100}}) {
    shoot(std::string("backup_passphrase_") + size, width, 760, [&](Gtk::Widget& context) {
      shown = page(context);
      return shown;
    }, [&] {
      shown->controller().setPassphrase("Correct horse");
      shown->controller().setRepeatPassphrase("Correct horse");
    });
  }
  shoot("backup_recovery_key_narrow", 420, 760, [&](Gtk::Widget& context) {
    shown = page(context);
    return shown;
  }, [&] {
    shown->controller().setOrSkipPassphrase(std::nullopt);
    runUntil([&] { return shown->controller().state().recoveryKey.has_value(); });
  });
  crypto->identity = {.initialized = true};
  crypto->devices = {{.deviceId = "LAPTOP", .displayName = "Laptop", .lastActive = async::Clock::current()->now()}};
  shoot("backup_restore_wide", 1100, 760, [&](Gtk::Widget& context) {
    shown = page(context);
    return shown;
  });
}

TEST_P(BootstrapScreenshotTest, TheVerificationDialogAtTheEmojiStep) {
  auto verification = std::make_shared<testing::VerificationStandIn>("@bob:localhost");
  verification->emojis = {{0, "🐶", "Dog"}, {14, "🦋", "Butterfly"}, {22, "🔥", "Fire"}, {29, "❤️", "Heart"},
                          {41, "💡", "Light Bulb"}, {54, "🚀", "Rocket"}, {63, "📌", "Pin"}};
  verification->setState(VerificationState::askSas);
  shoot("verification_emoji", 480, 520, [&](Gtk::Widget& context) {
    return KeyVerificationDialog::makeContent(context, std::make_unique<KeyVerificationController>(
        KeyVerificationController::Options{.verification = verification,
                                           .l10n = std::make_shared<const l10n::L10nEn>(),
                                           .preferredLocales = {"en"},
                                           .loadEmojiTable = &KeyVerificationDialog::loadEmojiTable}));
  });
}

INSTANTIATE_TEST_SUITE_P(LightDark, BootstrapScreenshotTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(app::name(info.param)); });

}  // namespace
}  // namespace tandrel::app
