// One sample page drawn in light and dark with the default seed, saved as
// PNG files in the build folder so the colours can be looked at.

#include <gtest/gtest.h>
#include <atkmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include <filesystem>

#include "app/widgets/adaptive_dialogs/show_text_input_dialog.hpp"
#include "app/widgets/layouts/empty_page.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/layouts/layout_mode_builder.hpp"
#include "app/widgets/layouts/max_width_body.hpp"
#include "app/widgets/layouts/two_column_layout.hpp"
#include "app/widgets/theme_builder.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// Builds the widget tree bottom-up and returns its root without a parent. Each widget is managed,
// so the container it is packed into owns it; the root passes to the ThemeBuilder whose callback
// calls this function.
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
  // Ties the caption to the entry, so that assistive tools read "Display name" as the entry's
  // label. The text has no underscore, so no shortcut key comes with it.
  title->set_mnemonic_widget(*entry);
  column->pack_start(*entry, false, false);
  auto* bubble = Gtk::make_managed<Gtk::Label>("Own message bubble");
  bubble->get_style_context()->add_class("bubble");
  bubble->get_style_context()->add_class("own");
  bubble->set_halign(Gtk::ALIGN_END);
  column->pack_start(*bubble, false, false);
  auto* toggleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* toggleLabel = Gtk::make_managed<Gtk::Label>("Send read receipts");
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  toggle->set_active(true);
  toggleLabel->set_mnemonic_widget(*toggle);
  toggleRow->pack_start(*toggleLabel, false, false);
  toggleRow->pack_end(*toggle, false, false);
  column->pack_start(*toggleRow, false, false);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* save = Gtk::make_managed<Gtk::Button>("Save");
  save->get_style_context()->add_class("suggested-action");
  auto* leave = Gtk::make_managed<Gtk::Button>("Leave");
  leave->get_style_context()->add_class("destructive");
  // pack_end fills from the far edge inwards: Save, packed first, takes the right end and Leave
  // stands to its left.
  buttons->pack_end(*save, false, false);
  buttons->pack_end(*leave, false, false);
  column->pack_start(*buttons, false, false);
  auto* layout = Gtk::make_managed<TwoColumnLayout>(*list, *Gtk::make_managed<MaxWidthBody>(column, false), false);
  layout->showSnackBar("Saved");
  return layout;
}

// Runs each of its tests once per ThemeMode handed to the instantiation at the end; GetParam() is
// the mode under test and also part of the picture's file name.
class SamplePageScreenshotTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  // gtk_init_check returns false without a display where gtk_init would end the process, so the
  // lack of one shows up as a test failure. GTK is started through its C call here, so gtkmm's own
  // type and wrapper tables have to be set up separately before the first gtkmm widget is made.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
};

// Sets the mode on the controller first, then lets a ThemeBuilder build the page around that
// controller, waits for the wide layout and compares one background pixel of the drawn picture
// with the theme's surface colour.
TEST_P(SamplePageScreenshotTest, DrawsInTheThemesSurfaceColour) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  const auto file = folder / ("sample_page_" + std::string(name(GetParam())) + ".png");
  // Drops the picture of an earlier run; otherwise the existence check after saving could pass on
  // a stale file.
  std::filesystem::remove(file);

  // The store starts from the empty object given here, so no colour is stored and the theme falls
  // back to the default seed.
  auto store = std::make_shared<PreferencesStore>(folder / "screenshot_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  // The setter is asynchronous; driving the loop until its future completes makes sure the mode is
  // in force before a widget is built.
  testing::runUntilComplete(controller->setThemeMode(GetParam()));
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [](ThemeBuilder&, ThemeMode, std::optional<Color>) { return samplePage(); }, controller);
  window.add(*builder);
  window.set_size_request(1000, 560);
  window.show_all();
  // The wide layout is not there straight after show_all: the theme picks it up while the loop
  // runs. Drawing before that could catch the narrow style.
  testing::runUntil([&] { return builder->theme().columnMode; });
  testing::pumpEventQueue();
  // The redraw is queued after pending events are handled and then pumped once more, so that the
  // picture shows the final style and not a frame from before the switch.
  window.queue_draw();
  testing::pumpEventQueue();

  auto pixbuf = testing::drawnNow(window);
  ASSERT_TRUE(pixbuf);
  pixbuf->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));

  // A corner of the right column shows the page's background: the theme's
  // surface colour of the default seed.
  const auto surface = builder->theme().scheme.surface;
  // Rows lie get_rowstride() bytes apart, which may include padding, so the row offset must not be
  // computed from the width. The sample is 8 pixels in from the top right corner: with a width of
  // 1000 and 4 channels that is 8 rows plus 992 * 4 = 3968 bytes.
  const guint8* pixel = pixbuf->get_pixels() + 8 * pixbuf->get_rowstride() + (pixbuf->get_width() - 8) *
                                                                              pixbuf->get_n_channels();
  // Packs red, green and blue below an opaque alpha, the layout of the scheme's colours: the bytes
  // 0x67, 0x50, 0xA4 become 0xFF6750A4. The picture's own alpha is left out of the comparison.
  const Argb drawn = 0xFF000000u | pixel[0] << 16 | pixel[1] << 8 | pixel[2];
  EXPECT_EQ(drawn, surface) << std::hex << drawn << " vs " << surface;
}

// A chat beside its list: the history scrolls, the composer holds a draft.
struct ChatSample {
  // The two roots that move between layouts. They start without a parent, and the chat list loses
  // its parent again while the window is narrow, so whoever rearranges them has to keep them alive
  // in between.
  Gtk::Box* chats = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  Gtk::Box* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  Gtk::ScrolledWindow* history = Gtk::make_managed<Gtk::ScrolledWindow>();
  Gtk::Entry* draft = Gtk::make_managed<Gtk::Entry>();

  ChatSample() {
    auto* listBar = Gtk::make_managed<Gtk::HeaderBar>();
    listBar->set_title("Chats");
    chats->pack_start(*listBar, false, false);
    auto* list = Gtk::make_managed<Gtk::ListBox>();
    chats->pack_start(*list, true, true);
    for (const char* name : {"Alice", "Book club", "Family", "Work"}) {
      auto* row = Gtk::make_managed<Gtk::Label>(name);
      row->set_xalign(0);
      row->set_margin_start(16);
      row->set_margin_top(12);
      row->set_margin_bottom(12);
      list->append(*row);
    }
    list->get_accessible()->set_name("Chats");
    auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
    bar->set_title("Book club");
    page->pack_start(*bar, false, false);
    auto* messages = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    messages->set_margin_start(16);
    messages->set_margin_end(16);
    messages->set_margin_top(8);
    // Forty messages make the history much taller than the 560-pixel window, which leaves room to
    // scroll to 300. Multiples of 3 are styled and aligned as own messages, 13 of the 40.
    for (int i = 1; i <= 40; ++i) {
      auto* bubble = Gtk::make_managed<Gtk::Label>("Message " + std::to_string(i));
      bubble->get_style_context()->add_class("bubble");
      if (i % 3 == 0) bubble->get_style_context()->add_class("own");
      bubble->set_halign(i % 3 == 0 ? Gtk::ALIGN_END : Gtk::ALIGN_START);
      messages->pack_start(*bubble, false, false);
    }
    // Without horizontal scrolling the history takes its width from the messages, so a wide bubble
    // would widen the page; vertically it scrolls once the messages no longer fit.
    history->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // A Box cannot scroll by itself, so GTK puts a viewport between it and the scrolled window.
    history->add(*messages);
    history->set_vexpand(true);
    page->pack_start(*history, true, true);
    auto* composer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    composer->set_margin_start(12);
    composer->set_margin_end(12);
    composer->set_margin_top(8);
    composer->set_margin_bottom(8);
    draft->set_placeholder_text("Write a message…");
    draft->get_accessible()->set_name("Message");
    composer->pack_start(*draft, true, true);
    auto* send = Gtk::make_managed<Gtk::Button>();
    send->set_image_from_icon_name("mail-send-symbolic", Gtk::ICON_SIZE_BUTTON);
    send->set_tooltip_text("Send");
    // The button shows just an icon, so its purpose has to be given in words for assistive tools.
    send->get_accessible()->set_name("Send");
    composer->pack_start(*send, false, false);
    page->pack_start(*composer, false, false);
  }

  // Puts the same widgets into a fresh layout for the mode: one column holds the page alone and
  // leaves the chat list out, two columns hold both. GTK refuses a child that still has a parent,
  // so the widgets must have left their former layout before this runs.
  Gtk::Widget* arrange(LayoutMode mode) {
    if (mode == LayoutMode::oneColumn) {
      auto* single = Gtk::make_managed<SnackBarHost>(Gtk::make_managed<Gtk::Box>());
      // The host hands its child back as a plain Widget; the cast recovers the Box given to it one
      // line earlier, and the page goes into that.
      dynamic_cast<Gtk::Box*>(single->get_child())->pack_start(*page, true, true);
      return single;
    }
    return Gtk::make_managed<TwoColumnLayout>(*chats, *page, false);
  }
};

// Gives the page a draft, the focus and a scroll position while wide, then goes narrow and wide
// again. The same widgets are moved, not rebuilt, so these three must come through both moves.
TEST_P(SamplePageScreenshotTest, AResizeAcrossTheColumnThresholdKeepsTheDraftAndTheScrollPosition) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  auto store = std::make_shared<PreferencesStore>(folder / "layout_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  testing::runUntilComplete(controller->setThemeMode(GetParam()));
  ChatSample sample;
  // Filled in by the build callback below and read by the settling wait, which therefore may run
  // only after the builder has built its content. It and the sample are declared before the
  // window, so they outlive the callbacks that refer to them.
  LayoutModeBuilder* layout = nullptr;
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder&, ThemeMode, std::optional<Color>) {
        // The vector names the widgets that are carried over from one arrangement to the next; the
        // second callback places them for the mode it is given.
        return layout = Gtk::make_managed<LayoutModeBuilder>(std::vector<Gtk::Widget*>{sample.chats, sample.page},
                                                             [&](LayoutMode mode) { return sample.arrange(mode); });
      },
      controller);
  window.add(*builder);
  window.set_size_request(1000, 560);
  window.show_all();
  const auto settled = [&](LayoutMode mode, bool columnMode) {
    testing::runUntil([&] {
      auto adjustment = sample.history->get_vadjustment();
      // Four things settle at different moments: the layout's mode, the theme's mode, the page's
      // return into this window and the history's height. The last matters because an adjustment
      // clamps its value to upper minus page size: with a page size of 400, upper must exceed 700
      // before 300 can be held.
      return layout->mode() == mode && builder->theme().columnMode == columnMode &&
             sample.page->get_toplevel() == &window && adjustment->get_upper() > adjustment->get_page_size() + 300;
    });
    testing::pumpEventQueue();
    window.queue_draw();
    testing::pumpEventQueue();
  };
  settled(LayoutMode::column, true);
  sample.draft->set_text("Half-written reply");
  sample.draft->grab_focus();
  // Set only after settling; on a history not yet laid out the value would be clamped to a smaller
  // one.
  sample.history->get_vadjustment()->set_value(300);

  // The widths lie on either side of the column threshold. The name labels both the failure trace
  // and the saved picture.
  const struct {
    int width;
    LayoutMode mode;
    bool columnMode;
    const char* name;
  } steps[] = {{700, LayoutMode::oneColumn, false, "narrow"}, {1000, LayoutMode::column, true, "wide"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    window.set_size_request(step.width, 560);
    settled(step.mode, step.columnMode);
    // Fails if the content's minimum width pushes the window beyond the size asked for, in which
    // case the narrow step would not test what it claims.
    EXPECT_EQ(window.get_allocated_width(), step.width);
    EXPECT_EQ(sample.draft->get_text(), "Half-written reply");
    EXPECT_EQ(sample.history->get_vadjustment()->get_value(), 300);
    // GTK clears a window's focus when the focused widget is taken out of it, so this holds only
    // if the focus was given back after the move.
    EXPECT_EQ(window.get_focus(), sample.draft);
    EXPECT_EQ(sample.chats->get_parent() != nullptr, step.columnMode);
    auto pixbuf = testing::drawnNow(window);
    ASSERT_TRUE(pixbuf);
    pixbuf->save((folder / ("chat_" + std::string(step.name) + "_" + std::string(name(GetParam())) + ".png")).string(),
                 "png");
  }
}

// Has no stored reference picture to compare with: it samples a point where the logo should be, a
// corner of the page and a point in the bar, and relates them to one another and to the surface
// colour.
TEST_P(SamplePageScreenshotTest, TheEmptyPageDrawsTheLogoBesideTheList) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  auto store = std::make_shared<PreferencesStore>(folder / "empty_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  testing::runUntilComplete(controller->setThemeMode(GetParam()));
  ChatSample sample;
  EmptyPage* empty = nullptr;
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder&, ThemeMode, std::optional<Color>) {
        return Gtk::make_managed<TwoColumnLayout>(*sample.chats, *(empty = Gtk::make_managed<EmptyPage>()), false);
      },
      controller);
  window.add(*builder);
  window.set_size_request(1000, 560);
  window.show_all();
  // GTK reports a width of 1 for a widget that has not been laid out, so a larger one means the
  // empty page has its place and the centre below can be computed.
  testing::runUntil([&] { return builder->theme().columnMode && empty->get_allocated_width() > 1; });
  testing::pumpEventQueue();
  window.queue_draw();
  testing::pumpEventQueue();
  auto pixbuf = testing::drawnNow(window);
  ASSERT_TRUE(pixbuf);
  pixbuf->save((folder / ("empty_page_" + std::string(name(GetParam())) + ".png")).string(), "png");
  const auto pixel = [&](int x, int y) {
    const guint8* p = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * pixbuf->get_n_channels();
    return 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
  };
  // The logo is tinted, the rest of the page is the surface; the bar above
  // it shows the same surface.
  const int centreX = pixbuf->get_width() - empty->get_allocated_width() / 2;
  // The horizontal centre is that of the right column: in a picture 1000 wide with an empty page
  // of 600 it is 1000 - 300 = 700. With a height of 560 the vertical one is 292, so the logo is
  // sampled at (680, 252).
  const int centreY = pixbuf->get_height() / 2 + 12;
  EXPECT_NE(pixel(centreX - 20, centreY - 40), pixel(pixbuf->get_width() - 8, pixbuf->get_height() - 8))
      << "no logo drawn";
  // The point lies 8 pixels below the top edge, within the bar, so the surface colour there has to
  // shine through from behind.
  EXPECT_EQ(pixel(pixbuf->get_width() - 8, 8), builder->theme().scheme.surface) << "the bar is not transparent";
}

// Opens the prompt over a themed window, finds it among the toplevels, saves its picture and
// closes it unanswered. An ordinary window serves as the parent here, since the prompt is a
// toplevel of its own.
TEST_P(SamplePageScreenshotTest, APromptDrawsItsOutlinedFieldWithItsHint) {
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  auto store = std::make_shared<PreferencesStore>(folder / "prompt_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  testing::runUntilComplete(controller->setThemeMode(GetParam()));
  Gtk::Window window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* context = Gtk::make_managed<Gtk::Box>();
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder&, ThemeMode, std::optional<Color>) { return context; }, controller);
  window.add(*builder);
  window.set_default_size(600, 500);
  window.show_all();
  // The prompt must open after the mode has reached the theme. For the light mode this can hold at
  // once, as the theme is light before a stored mode applies.
  testing::runUntil([&] { return builder->theme().brightness == (GetParam() == ThemeMode::dark ? Brightness::dark
                                                                                           : Brightness::light); });
  // The result stays pending while the prompt is open, so waiting for it here would block; it is
  // awaited after the close at the end.
  auto topic = showTextInputDialog(*context, {.title = "Room topic",
                                              .message = "Shown to everyone, see https://example.org/rules.",
                                              .hintText = "What is it about?"});
  Gtk::Window* dialog = nullptr;
  // The call returns no window, so the prompt is picked out as a mapped toplevel that is not the
  // test's own and has a parent window set.
  testing::runUntil([&] {
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (w != &window && w->get_mapped() && w->get_transient_for()) dialog = w;
    }
    return dialog != nullptr;
  });
  bool drawn = false;
  // Being mapped does not mean being painted, so the picture waits for the prompt's first frame.
  // The callback writes to a local, which the wait below keeps in scope until it has run.
  afterFirstFrame(*dialog, [&] { drawn = true; });
  testing::runUntil([&] { return drawn; });
  auto pixbuf = testing::drawnNow(*dialog);
  ASSERT_TRUE(pixbuf);
  pixbuf->save((folder / ("prompt_" + std::string(name(GetParam())) + ".png")).string(), "png");
  dialog->close();
  // Closing without an answer has to complete the result with no text, which differs from an empty
  // answer.
  EXPECT_EQ(testing::runUntilComplete(topic), std::nullopt);
}

// The last argument makes the mode's name the suffix of the test's name; gtest accepts only
// letters, digits and underscores there, and no two alike.
INSTANTIATE_TEST_SUITE_P(LightAndDark, SamplePageScreenshotTest,
                         ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace tandrel::app
