// A page stack with a bound list and a page pushed over it, drawn in light
// and dark, narrow and wide, saved as PNG files in the build folder so the
// header bar and the rows can be looked at.

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/scrolledwindow.h>
#include <handy.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "app/widgets/list_box_binding.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "app/widgets/theme_builder.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// Two rooms are equal only when both name and preview match, since the defaulted operator compares
// every member. A new preview alone makes them differ.
struct Room {
  std::string name;
  std::string preview;
  bool operator==(const Room&) const = default;
};

// The labels come from member initialisers, so they exist before the constructor body packs them.
// Both the first fill and later updates go through set(), which changes the text and leaves the
// widgets in place.
class RoomRow : public Gtk::ListBoxRow {
 public:
  explicit RoomRow(const Room& room) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    column->set_margin_start(12);
    column->set_margin_end(12);
    column->set_margin_top(8);
    column->set_margin_bottom(8);
    name_->set_xalign(0);
    preview_->set_xalign(0);
    // Ellipsizing lets the label ask for less than its full text width. The scroller around the
    // list does not scroll sideways, so a long preview could otherwise force the window wider than
    // 360.
    preview_->set_ellipsize(Pango::ELLIPSIZE_END);
    preview_->get_style_context()->add_class("dim-label");
    column->pack_start(*name_);
    column->pack_start(*preview_);
    add(*column);
    set(room);
    show_all();
  }
  void set(const Room& room) {
    name_->set_text(room.name);
    preview_->set_text(room.preview);
  }

 private:
  Gtk::Label* name_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Label* preview_ = Gtk::make_managed<Gtk::Label>();
};

class RoomsPage : public PageView {
 public:
  // The rooms are appended after the binding is built, so it starts on an empty model and has to
  // follow each append.
  RoomsPage() : binding_(*list_, rooms_, rows()) {
    setTitle("Chats");
    for (int i = 1; i <= 30; ++i) {
      rooms_.append({"Room " + std::to_string(i), "The last message of room " + std::to_string(i)});
    }
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->add(*list_);
    add(*scroller);
    // The row is selected by the model's id, which can be asked for only once the loop has added
    // the rooms.
    binding_.select(rooms_.idAt(1));
    show_all();
  }

 private:
  static ListBoxBinding<Room>::Rows rows() {
    // The static_cast in update relies on create making nothing but RoomRow. A second row type
    // here would need its own check before the cast.
    return {.create = [](const Room& room) { return Gtk::make_managed<RoomRow>(room); },
            .update = [](Gtk::ListBoxRow& row, const Room& room) { static_cast<RoomRow&>(row).set(room); }};
  }
  ListModel<Room> rooms_;
  LazyListBox* list_ = Gtk::make_managed<LazyListBox>();
  // Declared last because it is built from rooms_ and *list_. Members are initialised in
  // declaration order and destroyed in reverse, so the binding also goes before the model.
  ListBoxBinding<Room> binding_;
};

class RoomPage : public PageView {
 public:
  RoomPage() {
    setTitle("Room 2");
    auto* label = Gtk::make_managed<Gtk::Label>("The conversation of room 2");
    add(*label);
    show_all();
  }
};

using Shot = std::tuple<ThemeMode, int, bool>;  // mode, width, pushed

class PageStackScreenshotTest : public ::testing::TestWithParam<Shot> {
 protected:
  // gtk_init_check returns false without a display instead of ending the process, so the assertion
  // can say why. The gtkmm setup is called by hand because no Gtk::Main object is made.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    hdy_init();
  }
};

TEST_P(PageStackScreenshotTest, DrawsTheHeaderBarAndThePageInTheTheme) {
  const auto [mode, width, pushed] = GetParam();
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  // Width 360 with a page pushed ends the name in _360_pushed.png, after the mode's name. Mode,
  // width and page all appear, so the cases do not overwrite each other's pictures.
  const auto file = folder / ("page_stack_" + std::string(name(mode)) + "_" + std::to_string(width) +
                              (pushed ? "_pushed" : "_root") + ".png");
  // A picture left by an earlier run would let the existence check at the end pass without a save.
  std::filesystem::remove(file);

  auto store = std::make_shared<PreferencesStore>(folder / "page_stack_preferences.json", nlohmann::json::object());
  auto controller = ThemeController::create(
      [store] { return async::Future<std::shared_ptr<PreferencesStore>>::value(store); });
  // The mode is set to the end before the builder is made, so the first build already uses it.
  testing::runUntilComplete(controller->setThemeMode(mode));
  Gtk::OffscreenWindow window;
  PageStackView* view = nullptr;
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&view](ThemeBuilder&, ThemeMode, std::optional<Color>) {
        view = Gtk::make_managed<PageStackView>();
        // Without animation the pushed page stands in its final place when drawn, not halfway
        // through a slide.
        view->setAnimated(false);
        return view;
      },
      controller);
  window.add(*builder);
  window.set_size_request(width, 560);
  window.show_all();
  // The view is made inside the builder's callback, so the pointer stays null until that has run.
  ASSERT_NE(view, nullptr);
  view->stack().push(std::make_shared<RoomsPage>());
  if (pushed) view->stack().push(std::make_shared<RoomPage>());
  // 360 must give a theme without column mode and 1000 one with it. Drawing before the theme
  // agrees with the width could save the wrong layout.
  testing::runUntil([&] { return builder->theme().columnMode == (width > 840); });
  testing::pumpEventQueue();
  window.queue_draw();
  testing::pumpEventQueue();

  EXPECT_EQ(view->headerBar().backButton().get_visible(), pushed);
  auto pixbuf = testing::drawnNow(window);
  ASSERT_TRUE(pixbuf);
  pixbuf->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));
}

INSTANTIATE_TEST_SUITE_P(LightDarkNarrowWide, PageStackScreenshotTest,
                         ::testing::Combine(::testing::Values(ThemeMode::light, ThemeMode::dark),
                                            ::testing::Values(360, 1000), ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest wants unique names of letters, digits and underscores,
                           // hence the underscores between the parts, as in a name ending in
                           // _1000_root.
                           return std::string(name(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_pushed" : "_root");
                         });

}  // namespace
}  // namespace tandrel::app
