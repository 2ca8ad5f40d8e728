// One sample page drawn in light and dark with the default seed, saved as
// PNG files in the build folder so the colours can be looked at.

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/switch.h>

#include <filesystem>

#include "app/widgets/layouts/max_width_body.hpp"
#include "app/widgets/layouts/two_column_layout.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

Gtk::Widget* samplePage() {
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  for (const char* name : {"General", "Appearance", "Notifications"}) {
    auto* row = Gtk::make_managed<Gtk::Label>(name);
    row->set_xalign(0);
    row->set_margin_start(16);
    list->pack_start(*row, false, false);
  }
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_margin_start(16);
  column->set_margin_end(16);
  auto* title = Gtk::make_managed<Gtk::Label>("Display name");
  title->set_xalign(0);
  column->pack_start(*title, false, false);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_text("Alice");
  column->pack_start(*entry, false, false);
  auto* bubble = Gtk::make_managed<Gtk::Label>("Own message bubble");
  bubble->get_style_context()->add_class("bubble");
  bubble->get_style_context()->add_class("own");
  bubble->set_halign(Gtk::ALIGN_END);
  column->pack_start(*bubble, false, false);
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  toggle->set_active(true);
  toggle->set_halign(Gtk::ALIGN_START);
  column->pack_start(*toggle, false, false);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* save = Gtk::make_managed<Gtk::Button>("Save");
  save->get_style_context()->add_class("suggested-action");
  auto* leave = Gtk::make_managed<Gtk::Button>("Leave");
  leave->get_style_context()->add_class("destructive");
  buttons->pack_end(*save, false, false);
  buttons->pack_end(*leave, false, false);
  column->pack_start(*buttons, false, false);
  auto* layout = Gtk::make_managed<TwoColumnLayout>(*list, *Gtk::make_managed<MaxWidthBody>(column, false), false);
  layout->showSnackBar("Saved");
  return layout;
}

class SamplePageScreenshotTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
};

TEST_P(SamplePageScreenshotTest, DrawsInTheThemesSurfaceColour) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  const auto file = folder / ("sample_page_" + std::string(name(GetParam())) + ".png");
  std::filesystem::remove(file);

  auto store = std::make_shared<PreferencesStore>(folder / "screenshot_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  testing::runUntilComplete(controller->setThemeMode(GetParam()));
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [](ThemeBuilder&, ThemeMode, std::optional<Color>) { return samplePage(); }, controller);
  window.add(*builder);
  window.set_size_request(1000, 560);
  window.show_all();
  testing::runUntil([&] { return builder->theme().columnMode; });
  testing::pumpEventQueue();
  window.queue_draw();
  testing::pumpEventQueue();

  auto pixbuf = window.get_pixbuf();
  ASSERT_TRUE(pixbuf);
  pixbuf->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));

  // A corner of the right column shows the page's background: the theme's
  // surface colour of the default seed.
  const auto surface = builder->theme().scheme.surface;
  const guint8* pixel = pixbuf->get_pixels() + 8 * pixbuf->get_rowstride() + (pixbuf->get_width() - 8) *
                                                                              pixbuf->get_n_channels();
  const Argb drawn = 0xFF000000u | pixel[0] << 16 | pixel[1] << 8 | pixel[2];
  EXPECT_EQ(drawn, surface) << std::hex << drawn << " vs " << surface;
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, SamplePageScreenshotTest,
                         ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tandrel::app
