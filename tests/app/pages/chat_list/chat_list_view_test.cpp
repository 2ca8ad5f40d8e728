// The chat list page on the test display, with a client signed in to the
// stateful fake homeserver: placeholder rows before the first sync, then
// one row per room in the client's order with its name, text, time and
// bubble, drawn in light and dark (PNG files in the build folder).

#include "app/pages/chat_list/chat_list_view.hpp"

#include <gtest/gtest.h>
#include <atkmm/object.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/settings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/pages/chat_list/chat_list_item.hpp"
#include "app/pages/chat_list/typing_animation.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/theme_builder.hpp"
#include "app/widgets/theme_controller.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_account.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// Drives the chat list page in an offscreen window with a signed-in client, then checks its row
// and typing-dot widgets on their own. The fixture loads fresh settings and puts the text
// catalogue on the window; open() then builds the state, the theme controller and the page, and
// sync() brings in the rooms. As rows arrive through the event loop, a test pumps it until the
// binding is complete before it reads items(). Tests on the fixture run once in light and once in
// dark, while the plain ones start the toolkit themselves.
class ChatListViewTest : public testing::StatefulClientTest, public ::testing::WithParamInterface<ThemeMode> {
 protected:
  // Runs before the first fixture object is made. The window is a member, built with each fixture,
  // so the toolkit must be up by then.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  ChatListViewTest() {
    // The settings are reached through static calls and so outlive a single test. They are
    // unloaded here and again in the destructor, so that each test loads the file in its own
    // directory.
    AppSettings::unload();
    prefs = runUntilComplete(AppSettings::init(dir.path() / "preferences.json"));
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  }
  ~ChatListViewTest() override {
    // Takes the page out while the state, theme and settings it was built with are still alive,
    // then lets queued work run before the settings go. After this, view no longer points to a
    // usable widget.
    window.remove();
    pumpEventQueue();
    AppSettings::unload();
  }

  // Call this once per test, as the window holds a single child. The reference returned stays good
  // only while the window keeps the page.
  ChatListView& open(ThemeMode mode = ThemeMode::light) {
    state = std::make_shared<MatrixState>(std::vector{account.shared()}, prefs);
    auto themes = std::make_shared<PreferencesStore>(dir.path() / "theme.json", nlohmann::json::object());
    // The store comes as a future that is already complete and starts from an empty object, so no
    // saved theme can sway the run.
    theme = ThemeController::create(
        [themes] { return async::Future<std::shared_ptr<PreferencesStore>>::value(themes); });
    // The mode is set before the builder exists, so the page's first drawing is already in the
    // mode under test.
    runUntilComplete(theme->setThemeMode(mode));
    auto* builder = Gtk::make_managed<ThemeBuilder>(
        [this](ThemeBuilder&, ThemeMode, std::optional<Color>) {
          // Made where it will be shown: the window holds the catalogue.
          view = Gtk::make_managed<ChatListView>(window, state);
          return view;
        },
        theme);
    window.add(*builder);
    window.set_size_request(600, 560);
    window.show_all();
    // The page exists only once the builder has called its function, so the loop runs until that
    // has filled in view.
    runUntil([&] { return view != nullptr; });
    pumpEventQueue();
    return *view;
  }
  // Walks the binding until rowAt gives null. A row that is still to come ends the walk early, so
  // wait for binding().complete() before trusting the count. The page must have been opened first.
  std::vector<ChatListItem*> items() {
    std::vector<ChatListItem*> out;
    for (std::size_t i = 0; auto* row = view->binding().rowAt(i); ++i) out.push_back(static_cast<ChatListItem*>(row));
    return out;
  }

  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<MatrixState> state;
  std::shared_ptr<ThemeController> theme;
  Gtk::OffscreenWindow window;
  ChatListView* view = nullptr;
  // The account chooser fetches the own profile.
  testing::FakeAccountEndpoints profiles{hs};
  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
};

TEST_P(ChatListViewTest, ShowsPlaceholdersBeforeTheFirstSyncThenTheRoomsInTheClientsOrder) {
  const auto garden = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(garden, bob);
  hs.sendEvent(garden, bob, "m.room.message", {{"msgtype", "m.text"}, {"body", "The roses are out"}});
  // With the message above this makes ten from Bob: the bubble must read "10", and the last body,
  // "and more", must be the row's text.
  for (int i = 0; i < 9; ++i) hs.sendEvent(garden, bob, "m.room.message", {{"msgtype", "m.text"}, {"body", "and more"}});
  const auto book = hs.createRoom(alice, {.name = "Book club"});
  hs.sendEvent(book, alice, "m.room.message", {{"msgtype", "m.text"}, {"body", "Chapter **two**"}});

  // Opened before the sync on purpose: the rooms exist on the server but the client has not heard
  // of them, which is the state that shows placeholders.
  auto& page = open(GetParam());
  EXPECT_TRUE(page.showsPlaceholders());
  EXPECT_EQ(page.header().field().get_placeholder_text(), "Waiting for server...");
  sync();
  runUntil([&] {
    pumpEventQueue();
    return !page.showsPlaceholders() && page.binding().complete() && items().size() == 2;
  });
  EXPECT_EQ(page.header().field().get_placeholder_text(), "Search for #chats, @users...");
  // The expected order is read from the client instead of written out, so the test holds the page
  // to the client's order without fixing which room comes first. That is why the garden row is
  // looked up by id below.
  std::vector<std::string> order;
  for (const auto& room : client.rooms) order.push_back(room->id);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(items()[0]->row().roomId, order[0]);
  EXPECT_EQ(items()[1]->row().roomId, order[1]);
  const auto* gardenRow = items()[0]->row().roomId == garden.id ? items()[0] : items()[1];
  EXPECT_EQ(gardenRow->row().subtitle, "Bob: and more");
  EXPECT_EQ(gardenRow->row().bubble.text, "10");
  EXPECT_EQ(gardenRow->row().bubble.width, 31);
  // A screen reader gets the row as one name, so the room, the last message and the time must all
  // be in it.
  const std::string spoken = gardenRow->get_accessible()->get_name();
  EXPECT_NE(spoken.find("Garden"), std::string::npos) << spoken;
  EXPECT_NE(spoken.find("Bob: and more"), std::string::npos) << spoken;
  EXPECT_NE(spoken.find(gardenRow->row().time), std::string::npos) << spoken;
  EXPECT_EQ(page.chips().size(), 4u);

  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  pumpEventQueue();
  auto pixbuf = testing::drawnNow(window);
  ASSERT_TRUE(pixbuf);
  // The mode is part of the file name, so the light and dark runs do not overwrite each other's
  // picture.
  const auto file = folder / ("chat_list_" + std::string(name(GetParam())) + ".png");
  pixbuf->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The colour at a point of the page as drawn, as 0xRRGGBB.
std::uint32_t pixelAt(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y) {
  // Rows are a rowstride apart, which may include padding, and a pixel has three or four channels,
  // so neither step can be assumed. The caller must keep x and y inside the picture, as nothing
  // here checks them.
  const auto* at = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * pixbuf->get_n_channels();
  // Bytes 0x12, 0x34, 0x56 become 0x123456; an alpha channel is left out.
  return std::uint32_t(at[0]) << 16 | std::uint32_t(at[1]) << 8 | at[2];
}

// Turns channels from 0 to 1 into the form pixelAt gives, so the two can be compared exactly.
// Rounding matters: 0.5 becomes 127.5 and then 128 (0x80), where cutting off would give 127. Alpha
// is ignored.
std::uint32_t rgbOf(const Gdk::RGBA& colour) {
  return std::uint32_t(std::lround(colour.get_red() * 255)) << 16 |
         std::uint32_t(std::lround(colour.get_green() * 255)) << 8 | std::uint32_t(std::lround(colour.get_blue() * 255));
}

TEST_P(ChatListViewTest, ASwitchBetweenLightAndDarkRedrawsTheRowsInTheNewColoursWithoutMakingThemAgain) {
  const auto garden = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(garden, bob);
  for (int i = 0; i < 3; ++i) hs.sendEvent(garden, bob, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
  auto& page = open(GetParam());
  sync();
  runUntil([&] {
    pumpEventQueue();
    return !page.showsPlaceholders() && page.binding().complete() && items().size() == 1;
  });
  // Kept to the end of the test, where the same pointer must still be the first row.
  auto* row = items()[0];
  ASSERT_EQ(row->row().bubble.text, "3");
  // Looks the named colour up anew on each call, so it follows the scheme in force at that moment.
  const auto primary = [&] {
    Gdk::RGBA colour;
    EXPECT_TRUE(row->get_style_context()->lookup_color("primary", colour));
    return rgbOf(colour);
  };
  // Pumps first, so that a pending style change has reached the widgets before the picture is
  // taken.
  const auto drawn = [&] {
    pumpEventQueue();
    return testing::drawnNow(window);
  };
  // Where the bubble lies: the row's pixels in the primary colour.
  std::vector<std::pair<int, int>> bubble;
  const auto before = primary();
  {
    const auto pixbuf = drawn();
    int x = 0, y = 0;
    ASSERT_TRUE(row->translate_coordinates(window, 0, 0, x, y));
    // Only the part of the row inside the window is drawn.
    const int bottom = std::min(y + row->get_allocated_height(), pixbuf->get_height());
    const int right = std::min(x + row->get_allocated_width(), pixbuf->get_width());
    for (int py = std::max(y, 0); py < bottom; ++py) {
      for (int px = std::max(x, 0); px < right; ++px) {
        // Only exact matches count, which leaves out the blended pixels at the bubble's rounded
        // edges.
        if (pixelAt(pixbuf, px, py) == before) bubble.emplace_back(px, py);
      }
    }
  }
  // Enough points are needed for the nine-tenths check below to mean something; a handful of stray
  // pixels would not do.
  ASSERT_GT(bubble.size(), 50u) << "the bubble is drawn in the primary colour";
  const auto made = page.binding().rowsCreated();

  // Goes to the other mode and then back: a light run switches to dark, then to light.
  for (const auto mode : {GetParam() == ThemeMode::light ? ThemeMode::dark : ThemeMode::light, GetParam()}) {
    runUntilComplete(theme->setThemeMode(mode));
    pumpEventQueue();
    const auto now = primary();
    const auto pixbuf = drawn();
    std::size_t same = 0;
    for (const auto& [px, py] : bubble) {
      // The bounds are tested before pixelAt reads, in case the new picture is smaller than the
      // first. Each match adds one.
      same += px < pixbuf->get_width() && py < pixbuf->get_height() && pixelAt(pixbuf, px, py) == now;
    }
    // Leaves room for a few pixels that differ: of 200 points, more than 180 must have the new
    // colour.
    EXPECT_GT(same, bubble.size() * 9 / 10) << "in " << name(mode);
    // If both schemes had the same primary colour, the pixel check would pass without any redraw.
    if (mode != GetParam()) EXPECT_NE(now, before);
  }
  EXPECT_EQ(items()[0], row);
  // The pointer above vouches for the one row, and the unchanged counter shows that no other was
  // made along the way.
  EXPECT_EQ(page.binding().rowsCreated(), made);
}

// Tests on this fixture further down run in both modes too, as GoogleTest expands the parameters
// only when the program starts its tests. The leading :: is needed because plain testing means the
// support helpers' namespace here.
INSTANTIATE_TEST_SUITE_P(Themes, ChatListViewTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return std::string(name(info.param)); });

// The label of a row that carries a style class.
Gtk::Label* labelWith(Gtk::Widget& widget, const char* styleClass) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_style_context()->has_class(styleClass)) {
    return label;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) {
      if (auto* found = labelWith(*child, styleClass)) return found;
    }
  }
  return nullptr;
}

// A row's name and the header's icons take the scheme's colour also under
// a toolkit theme of the other brightness (a dark desktop theme under the
// app's light scheme, say), whose own colour for them would be unreadable
// on the scheme's surface.
TEST_P(ChatListViewTest, TextsTakeTheSchemesColourUnderAToolkitThemeOfTheOtherBrightness) {
  hs.createRoom(alice, {.name = "Garden"});
  auto& page = open(GetParam());
  sync();
  runUntil([&] {
    pumpEventQueue();
    return !page.showsPlaceholders() && page.binding().complete() && items().size() == 1;
  });
  auto settings = Gtk::Settings::get_default();
  const bool dark = settings->property_gtk_application_prefer_dark_theme();
  // The toolkit settings are shared by the whole process. A destructor puts the old value back
  // even when an ASSERT leaves the test early, so later tests are not affected.
  struct Restore {
    Glib::RefPtr<Gtk::Settings> settings;
    bool dark;
    ~Restore() { settings->property_gtk_application_prefer_dark_theme() = dark; }
  } restore{settings, dark};
  settings->property_gtk_application_prefer_dark_theme() = !dark;
  pumpEventQueue();

  Gdk::RGBA onSurface;
  ASSERT_TRUE(page.get_style_context()->lookup_color("onSurface", onSurface));
  ASSERT_TRUE(page.header().searchButton().get_visible());
  // The casts give both entries one type for the list. A label that was not found stays null and
  // is caught by the ASSERT in the loop.
  for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(labelWith(*items()[0], "name")),
                              static_cast<Gtk::Widget*>(&page.header().searchButton())}) {
    ASSERT_TRUE(widget);
    const auto style = widget->get_style_context();
    // Asks for the colour in the widget's current state, since a style can give each state its
    // own.
    EXPECT_EQ(rgbOf(style->get_color(style->get_state())), rgbOf(onSurface)) << G_OBJECT_TYPE_NAME(widget->gobj());
  }
}

// The marks between the name and the time: muted, low priority, pinned,
// then how far an own last message got.
TEST(ChatListItemTest, MarksShowTheRoomsStateAndHowFarAnOwnMessageGot) {
  // Without the fixture there is no suite set-up, so the test starts the toolkit itself and can
  // run alone or first.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Gtk::Main::init_gtkmm_internals();
  using Status = ChatListRow::Status;
  struct Case {
    ChatListRow row;
    std::vector<std::string> icons;
  };
  // The order of the icons is part of the check. Sent and seen share one icon, so this table does
  // not tell them apart.
  const Case cases[] = {
      {{.status = Status::none}, {}},
      {{.status = Status::sending}, {"document-open-recent-symbolic"}},
      {{.status = Status::sent}, {"object-select-symbolic"}},
      {{.status = Status::seen}, {"object-select-symbolic"}},
      {{.muted = true, .favourite = true, .status = Status::sending},
       {"notifications-disabled-symbolic", "view-pin-symbolic", "document-open-recent-symbolic"}},
      {{.lowPriority = true}, {"go-bottom-symbolic"}},
  };
  for (const auto& c : cases) {
    // The cases are const, so a copy takes the room id.
    auto row = c.row;
    row.roomId = "!garden:localhost";
    ChatListItem item(row, nullptr);
    EXPECT_EQ(item.markIcons(), c.icons) << static_cast<int>(c.row.status);
  }
}

TEST(ChatListItemTest, ANewValueLaysOutOnlyTheTextsThatChanged) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Gtk::Main::init_gtkmm_internals();
  Gtk::OffscreenWindow window;
  ChatListRow value{.roomId = "!garden:localhost", .displayName = "Garden", .time = "09:14", .subtitle = "Bob: hi"};
  auto* item = Gtk::make_managed<ChatListItem>(value, nullptr);
  window.add(*item);
  window.show_all();
  pumpEventQueue();
  Gtk::Label* labels[] = {labelWith(*item, "name"), labelWith(*item, "time"), labelWith(*item, "subtitle")};
  for (auto* label : labels) ASSERT_TRUE(label);
  // A label laid out again has a new layout (the old ones are held, so no
  // new one takes an old one's place in memory).
  const auto layouts = [&] {
    std::vector<Glib::RefPtr<Pango::Layout>> out;
    for (auto* label : labels) out.push_back(label->get_layout());
    return out;
  };
  // The flags in laidOut follow the order of labels: name, time, subtitle.
  struct Case {
    const char* what;
    std::function<void(ChatListRow&)> change;
    std::vector<bool> laidOut;
  };
  // The cases build on one another, as each changes the same value. A bubble change alone must
  // leave all three layouts as they were.
  const Case cases[] = {
      {"the time", [](ChatListRow& row) { row.time = "09:15"; }, {false, true, false}},
      {"the text", [](ChatListRow& row) { row.subtitle = "Bob: there"; }, {false, false, true}},
      {"the name", [](ChatListRow& row) { row.displayName = "Rose garden"; }, {true, false, false}},
      {"the bubble", [](ChatListRow& row) { row.bubble = unreadBubbleLook({.notificationCount = 2}); }, {false, false, false}},
  };
  for (const auto& c : cases) {
    const auto before = layouts();
    c.change(value);
    item->set(value);
    pumpEventQueue();
    const auto after = layouts();
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Compares which layout object a label holds, not its text: a different object means the
      // label was laid out again.
      EXPECT_EQ(before[i] != after[i], c.laidOut[i]) << c.what << ", label " << i;
    }
  }
  EXPECT_EQ(labels[0]->get_text(), "Rose garden");
  EXPECT_EQ(labels[1]->get_text(), "09:15");
  EXPECT_EQ(labels[2]->get_text(), "Bob: there");
}

TEST(TypingAnimationTest, TheRaisedDotMovesOnEveryStepWhileShown) {
  struct Case {
    int dot;
    int raisedIndex;
    TypingDot expected;
  };
  // With size 4 the dots start at x 1, 7 and 13, six apart. A dot rests at y 8 and rises to 6 when
  // the index equals its number, so index 0 raises none and index 3 leaves dot 2 at rest.
  const Case cases[] = {
      {1, 0, {1, 8, 4, 4, 8}}, {2, 0, {7, 8, 4, 4, 8}}, {3, 0, {13, 8, 4, 4, 8}},
      {1, 1, {1, 6, 4, 8, 8}}, {3, 3, {13, 6, 4, 8, 8}}, {2, 3, {7, 8, 4, 4, 8}},
  };
  for (const auto& c : cases) {
    const auto dot = typingDot(c.dot, c.raisedIndex, 4);
    EXPECT_EQ(dot.x, c.expected.x) << c.dot << "/" << c.raisedIndex;
    EXPECT_EQ(dot.y, c.expected.y) << c.dot << "/" << c.raisedIndex;
    EXPECT_EQ(dot.height, c.expected.height) << c.dot << "/" << c.raisedIndex;
  }
  EXPECT_EQ(typingRowHeight(4), 20);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Gtk::Main::init_gtkmm_internals();
  // Set up before the widget is made, so the steps come only from advance() and the test never
  // waits in real time.
  async::ScopedFakeClock clock;
  Gtk::OffscreenWindow window;
  auto* dots = Gtk::make_managed<TypingAnimation>(4);
  window.add(*dots);
  clock->advance(TypingAnimation::kStep);
  EXPECT_EQ(dots->dotIndex(), 0) << "not shown yet";
  window.show_all();
  pumpEventQueue();
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    clock->advance(TypingAnimation::kStep);
    seen.push_back(dots->dotIndex());
  }
  // Starting from 0, five steps give 1, 2, 3, 0, 1: the index wraps after the third dot and passes
  // through a step with no dot raised.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0, 1}));
  window.hide();
  // Three steps would take a running timer from 1 to 0, so it could not go unnoticed; four would
  // bring it back to 1 and hide it.
  clock->advance(TypingAnimation::kStep * 3);
  EXPECT_EQ(dots->dotIndex(), 1) << "the timer ends when the dots go";
}

}  // namespace
}  // namespace tandrel::app
