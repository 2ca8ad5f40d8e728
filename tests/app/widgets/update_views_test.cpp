// The update banner above a page and the about dialog on the test display,
// in light and dark, saved as PNG files in the build folder to look at.

#include "app/widgets/update_banner.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/utils/app_updater.hpp"
#include "app/widgets/about_dialog.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;

// The first widget under `widget` (itself included) whose name is `name`.
Gtk::Widget* findNamed(Gtk::Widget& widget, const std::string& name) {
  // Depth-first search in which a widget is tested before its children and the first match ends
  // it. Names need not be unique, so a parent wins over a child of the same name, and null means
  // that nothing matched.
  if (widget.get_name() == name) return &widget;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) {
      if (auto* found = findNamed(*child, name)) return found;
    }
  }
  return nullptr;
}

// Returns the label's own text first, then those of its descendants in child order. get_text gives
// the text without markup, so callers compare with what a reader sees.
std::vector<std::string> labelsUnder(Gtk::Widget& widget) {
  std::vector<std::string> texts;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) {
      auto more = labelsUnder(*child);
      texts.insert(texts.end(), more.begin(), more.end());
    }
  }
  return texts;
}

// The mode is part of the file name, so the light and the dark run do not overwrite each other's
// picture. The call is written app::name because the parameter `name` hides the function.
std::filesystem::path screenshot(const std::string& name, ThemeMode mode) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  return folder / (name + "_" + std::string(app::name(mode)) + ".png");
}

// Every test here runs once per theme mode. The order of the fields matters: `launched` stands
// before `updater`, whose launchUrl hook writes to it through `this`, so the list outlives the
// updater that may call it.
class UpdateViewsTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check reports a missing display as false, where gtk_init would end the whole
    // process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    // No Gtk::Main object is made here, so the gtkmm type wrappers have to be set up by hand
    // before the first widget is built.
    Gtk::Main::init_gtkmm_internals();
  }
  UpdateViewsTest() {
    // The store starts from an empty object, so the only preference a test begins with is the mode
    // set below.
    store = std::make_shared<PreferencesStore>(std::filesystem::path(TANDREL_SCREENSHOT_DIR) / "update_preferences.json",
                                               nlohmann::json::object());
    controller = ThemeController::create(
        [store = store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
    // Waits until the mode is stored, so the widgets that a test builds later start in the mode
    // under test.
    testing::runUntilComplete(controller->setThemeMode(GetParam()));
  }
  // The themed root around `content`.
  ThemeBuilder* root(std::function<Gtk::Widget*()> content) {
    // The builder runs `content` itself, later than this call, and ignores mode and colour because
    // the theme is applied around it. The content must therefore return a widget and may record
    // its pointer for the test. The window that takes the managed root owns it.
    return Gtk::make_managed<ThemeBuilder>([content](ThemeBuilder&, ThemeMode, std::optional<Color>) { return content(); },
                                           controller);
  }

  std::shared_ptr<PreferencesStore> store;
  std::shared_ptr<ThemeController> controller;
  std::vector<std::string> launched;
  // Nothing listens there: every check fails as without network.
  AppUpdater updater{{.feedUrl = "http://127.0.0.1:9/api/v1/repos/vemko/tandrelchat/releases/latest",
                      .installedBuild = 10,
                      .launchUrl = [this](const std::string& url) { launched.push_back(url); }}};
};

TEST_P(UpdateViewsTest, TheBannerOffersTheUpdateAboveThePageAndLaterDismissesIt) {
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  UpdateBanner* banner = nullptr;
  auto* page = Gtk::make_managed<Gtk::Label>("The page");
  // `banner` is filled in only when the builder runs, which is why it starts as null and is
  // asserted after the events are pumped.
  window.add(*root([&] { return banner = Gtk::make_managed<UpdateBanner>(page, &updater); }));
  window.set_size_request(720, 160);
  window.show_all();
  pumpEventQueue();
  ASSERT_TRUE(banner);
  EXPECT_FALSE(banner->barShown());

  // Setting the offer directly stands in for a successful check, since the updater's feed cannot
  // be reached. Build 11 is newer than the installed build 10.
  updater.offered.set(AppUpdate{.version = "1.2.0", .build = 11, .htmlUrl = "https://forge.example/r"});
  // Waits for the revealed state, not just the shown one, because the height tested next counts
  // only once the bar is fully open.
  runUntil([&] { return banner->barRevealed(); });
  EXPECT_GE(banner->bar().get_allocated_height(), UpdateBanner::kHeight);
  EXPECT_TRUE(banner->barShown());
  EXPECT_EQ(banner->bar().get_name(), "update-bar");
  EXPECT_EQ(banner->text().get_text(), "Update 1.2.0 available");
  EXPECT_EQ(banner->updateButton().get_label(), "Update");
  EXPECT_EQ(banner->laterButton().get_accessible()->get_name(), "Later");
  EXPECT_TRUE(page->get_mapped());
  // The first pump finishes pending layout, the second carries out the requested redraw, so the
  // picture shows the final state.
  pumpEventQueue();
  window.queue_draw();
  pumpEventQueue();
  const auto file = screenshot("update_banner", GetParam());
  testing::drawnNow(window)->save(file.string(), "png");

  // Later has to withdraw the offer itself, not just hide the bar, and must not open the page of
  // the release.
  banner->laterButton().clicked();
  pumpEventQueue();
  EXPECT_FALSE(banner->barShown());
  EXPECT_EQ(updater.offered.value(), std::nullopt);
  EXPECT_TRUE(launched.empty());

  // The same version is offered again after its dismissal. Update then hands the offer's htmlUrl
  // to the launchUrl hook exactly once and hides the bar.
  updater.offered.set(AppUpdate{.version = "1.2.0", .build = 11, .htmlUrl = "https://forge.example/r"});
  pumpEventQueue();
  banner->updateButton().clicked();
  pumpEventQueue();
  EXPECT_EQ(launched, std::vector<std::string>{"https://forge.example/r"});
  EXPECT_FALSE(banner->barShown());
}

TEST_P(UpdateViewsTest, TheAboutDialogNamesTheVersionAndItsCheckWithoutNetworkSaysSo) {
  Gtk::Window window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  SnackBarHost* host = nullptr;
  auto* page = Gtk::make_managed<Gtk::Label>("The page");
  window.add(*root([&] { return host = Gtk::make_managed<SnackBarHost>(page); }));
  window.set_default_size(720, 480);
  window.show_all();
  pumpEventQueue();

  async::CancellationScope scope;
  bool closed = false;
  // showAbout finishes only when the dialog is closed, so it runs in a spawned coroutine while the
  // test goes on to use the open dialog. `closed` records that the await came back.
  scope.spawn([&]() -> async::Future<void> {
    co_await showAbout(*page, &updater);
    closed = true;
  });
  Gtk::Window* dialog = nullptr;
  runUntil([&] {
    // showAbout hands out no pointer to its dialog, so it is looked up among the toplevels as the
    // visible window that is transient for the test's window.
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (w != &window && w->get_visible() && w->get_transient_for() == &window) dialog = w;
    }
    return dialog && dialog->get_mapped();
  });
  const auto texts = labelsUnder(*dialog);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "TandrelChat"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Version: 0.1.0"), texts.end());
  auto* check = dynamic_cast<Gtk::Button*>(findNamed(*dialog, "checkForUpdate"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->get_label(), "Check for update");
  ASSERT_TRUE(findNamed(*dialog, "close"));
  pumpEventQueue();
  dialog->queue_draw();
  pumpEventQueue();
  auto pixbuf = testing::drawnNow(*dialog);
  ASSERT_TRUE(pixbuf);
  pixbuf->save(screenshot("about_dialog", GetParam()).string(), "png");

  // The dialog may be gone by the time the check's answer is shown.
  GtkWidget* shown = GTK_WIDGET(dialog->gobj());
  // GObject sets `shown` to null when the dialog is destroyed, so the test below never touches a
  // dead widget.
  g_object_add_weak_pointer(G_OBJECT(shown), reinterpret_cast<gpointer*>(&shown));
  check->clicked();
  // The message is expected in the host around the page, not in the dialog, so the dialog must no
  // longer cover it.
  runUntil([&] { return host->isShowing() && host->text() == "Could not check for updates"; });
  // Holds both for a destroyed dialog, where `shown` is null, and for one that is merely hidden or
  // unmapped.
  EXPECT_FALSE(shown && gtk_widget_get_visible(shown) && gtk_widget_get_mapped(shown));
  // If the dialog is still alive, its weak pointer must be taken off, or GObject would later write
  // to a local variable that is gone.
  if (shown) g_object_remove_weak_pointer(G_OBJECT(shown), reinterpret_cast<gpointer*>(&shown));
  // The coroutine refers to locals of this test, so it has to end before they do.
  runUntil([&] { return closed; });
}

// The mode's name becomes the suffix of each test name, which tells the light run from the dark
// one in the results.
INSTANTIATE_TEST_SUITE_P(LightAndDark, UpdateViewsTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tandrel::app
