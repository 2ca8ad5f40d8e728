// The theme builder on the test display: the app frame is built once, the
// stored mode applies after the first frame, and the style sheet follows the
// mode, the colour and the window's width.

#include "app/widgets/theme_builder.hpp"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <filesystem>

#include "app/widgets/adaptive_dialogs/adaptive_dialog_ink_well.hpp"
#include "app/widgets/layouts/empty_page.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// Gives each test a temporary folder of its own, so preferences written by one test cannot reach
// the next.
class ThemeBuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    // GLib replaces the X's to make a fresh folder and returns a newly allocated path, which the
    // caller frees once it has been copied.
    gchar* dir = g_dir_make_tmp("theme-XXXXXX", nullptr);
    folder = dir;
    g_free(dir);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Leaves the store in the fixture as well, so a test can look at it. The loader holds its own
  // share of the store and hands it over in a finished future, so loading waits on no file.
  std::shared_ptr<ThemeController> controllerWith(nlohmann::json values) {
    store = std::make_shared<PreferencesStore>(folder / "preferences.json", std::move(values));
    return ThemeController::create(
        [s = store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(s); });
  }

  std::filesystem::path folder;
  std::shared_ptr<PreferencesStore> store;
};

// Asks GTK for the computed background, so it sees what the style sheet resolves to without
// drawing. GTK allocates the colour it returns, hence the free before leaving.
Argb backgroundOf(Gtk::Widget& widget) {
  GdkRGBA* rgba = nullptr;
  gtk_style_context_get(widget.get_style_context()->gobj(), GTK_STATE_FLAG_NORMAL, "background-color",
                        &rgba, nullptr);
  // Channels are fractions from 0 to 1. Adding one half rounds where the cast alone would cut off:
  // 0.5 gives 127.5 + 0.5 = 128, and a 103 that came out as 102.9999 still gives 103.
  const auto channel = [](double c) { return static_cast<Argb>(c * 255.0 + 0.5); };
  const Argb argb = channel(rgba->alpha) << 24 | channel(rgba->red) << 16 | channel(rgba->green) << 8 |
                    channel(rgba->blue);
  gdk_rgba_free(rgba);
  return argb;
}

// Checks the theme once after the builder is added but before a frame, once after the stored mode
// has loaded and once after a colour change. The build count at the end shows that the later
// changes restyle the same widgets.
TEST_F(ThemeBuilderTest, StoredDarkModeAppliesAfterTheFirstFrame) {
  auto controller = controllerWith({{"theme_mode", "dark"}});
  int builds = 0;
  // No text anywhere: fonts would bring fontconfig's caches, which it
  // never frees.
  Gtk::Box* bubble = nullptr;
  // Starts with a value the callback must not receive, so the check for system mode fails if the
  // callback was not run.
  ThemeMode builtWith = ThemeMode::dark;
  Gtk::Window window;
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder&, ThemeMode mode, std::optional<Color>) {
        ++builds;
        builtWith = mode;
        bubble = Gtk::make_managed<Gtk::Box>();
        bubble->get_style_context()->add_class("bubble");
        bubble->get_style_context()->add_class("own");
        return bubble;
      },
      controller);
  window.add(*builder);
  // Adding the builder to the window has already run the callback, so the bubble exists; the
  // lookup starts at the bubble and must reach the controller of the builder around it.
  EXPECT_EQ(&ThemeBuilder::of(*bubble), controller.get());

  // Before the first frame: system mode, which is light without a desktop
  // preference, and the default seed.
  EXPECT_EQ(builtWith, ThemeMode::system);
  EXPECT_EQ(builder->theme().brightness, Brightness::light);
  EXPECT_EQ(backgroundOf(*bubble), 0xFF6750A4u);

  window.show_all();
  // Nothing here calls load(): showing the window and running the loop is what brings the stored
  // mode in.
  testing::runUntil([&] { return controller->themeMode() == ThemeMode::dark; });
  EXPECT_EQ(builder->theme().brightness, Brightness::dark);
  EXPECT_TRUE(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value());
  // Own bubbles in the dark are the primary container.
  EXPECT_EQ(backgroundOf(*bubble), 0xFF4F378Au);

  testing::runUntilComplete(controller->setPrimaryColor(Color::fromArgb(0xFFE53935)));
  EXPECT_EQ(backgroundOf(*bubble), color::rainbowScheme(0xFFE53935, Brightness::dark).primaryContainer);
  EXPECT_EQ(builds, 1);
}

// Crosses the threshold in both directions of the setting: 1000 pixels give column mode with a bar
// height of 72, 600 pixels take it back with 56.
TEST_F(ThemeBuilderTest, ColumnModeFollowsTheWindowWidth) {
  auto controller = controllerWith({});
  Gtk::Window window;
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [](ThemeBuilder&, ThemeMode, std::optional<Color>) { return Gtk::make_managed<Gtk::Box>(); },
      controller);
  window.add(*builder);
  window.set_default_size(1000, 600);
  window.show_all();
  // The width is known only after the window has been laid out, so the mode is waited for and not
  // read at once.
  testing::runUntil([&] { return builder->theme().columnMode; });
  EXPECT_EQ(builder->theme().appBarHeight, 72);

  window.resize(600, 600);
  testing::runUntil([&] { return !builder->theme().columnMode; });
  EXPECT_EQ(builder->theme().appBarHeight, 56);
}

// Packs a colour the caller already holds, with the same rounding as backgroundOf, so that results
// of both compare exactly with the scheme's values.
Argb argbOf(const GdkRGBA& rgba) {
  const auto channel = [](double c) { return static_cast<Argb>(c * 255.0 + 0.5); };
  return channel(rgba.alpha) << 24 | channel(rgba.red) << 16 | channel(rgba.green) << 8 | channel(rgba.blue);
}

template <class T>
T* find(Gtk::Widget& widget) {
  // Depth first, beginning with the widget itself, so the result is the first match in child
  // order; a tree without one gives null.
  if (auto* hit = dynamic_cast<T*>(&widget)) return hit;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) {
      if (auto* hit = find<T>(*child)) return hit;
    }
  }
  return nullptr;
}

// Reads computed styles from a live widget tree. The link has no widget of its own, so its style
// context is put together by hand below.
TEST_F(ThemeBuilderTest, CaptionsLinksAndTheEmptyPagesBarFollowTheTheme) {
  auto controller = controllerWith({});
  Gtk::Window window;
  Gtk::Label* body = nullptr;
  AdaptiveIconTextButton* button = nullptr;
  EmptyPage* empty = nullptr;
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder&, ThemeMode, std::optional<Color>) {
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
        column->add(*(body = Gtk::make_managed<Gtk::Label>("Body")));
        column->add(*(button = Gtk::make_managed<AdaptiveIconTextButton>("Share", "send-to-symbolic", [] {})));
        column->add(*(empty = Gtk::make_managed<EmptyPage>()));
        return column;
      },
      controller);
  window.add(*builder);
  window.show_all();
  testing::pumpEventQueue();

  auto* caption = find<Gtk::Label>(*button);
  ASSERT_NE(caption, nullptr);
  // Both sizes come from Pango in the same units, so they compare directly.
  EXPECT_LE(caption->get_style_context()->get_font().get_size(), body->get_style_context()->get_font().get_size())
      << "a caption larger than body text";

  // A link in a label, in the state the toolkit draws it with.
  GtkWidgetPath* path = gtk_widget_path_copy(gtk_widget_get_path(GTK_WIDGET(body->gobj())));
  // A label's links are style nodes below the label, not widgets. The copied path gets an extra
  // element without a type, named "link", so that rules for links match; the label's own path
  // stays unchanged.
  gtk_widget_path_append_type(path, G_TYPE_NONE);
  gtk_widget_path_iter_set_object_name(path, -1, "link");
  GtkStyleContext* link = gtk_style_context_new();
  gtk_style_context_set_path(link, path);
  // The parent supplies what the link inherits from the label, and the link state selects the
  // rules for links.
  gtk_style_context_set_parent(link, body->get_style_context()->gobj());
  gtk_style_context_set_state(link, GTK_STATE_FLAG_LINK);
  GdkRGBA color;
  gtk_style_context_get_color(link, GTK_STATE_FLAG_LINK, &color);
  EXPECT_EQ(argbOf(color), builder->theme().scheme.primary);
  g_object_unref(link);
  gtk_widget_path_unref(path);

  EXPECT_TRUE(empty->hasLogo()) << "the compiled-in logo";
  auto* bar = find<Gtk::HeaderBar>(*empty);
  ASSERT_NE(bar, nullptr);
  // The shift leaves the alpha alone: 0 means fully transparent, whatever the other channels hold.
  EXPECT_EQ(backgroundOf(*bar) >> 24, 0u) << "the empty page's bar is not transparent";
}

}  // namespace
}  // namespace tandrel::app
