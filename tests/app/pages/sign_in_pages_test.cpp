// The sign-in pages on the test display: every label has its text in the
// first frame (in German too), the scaffold switches between page and card
// and runs its particles only while they can be seen, and screenshots of the
// intro, picker and password pages in light and dark, narrow and wide, are
// kept in the build folder for people to look at.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/listbox.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/intro/intro_page.hpp"
#include "app/pages/login/login_page.hpp"
#include "app/pages/sign_in/sign_in_page.hpp"
#include "app/utils/preferences_store.hpp"
#include "app/widgets/lazy_list_box.hpp"
#include "app/widgets/login_scaffold.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/theme_builder.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/regex.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/drawn_now.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

enum class Which { intro, signIn, login };

const char* nameOf(Which which) {
  switch (which) {
    case Which::intro: return "intro";
    case Which::signIn: return "sign_in";
    case Which::login: return "login";
  }
  return "?";
}

// Every label and button text under `widget` that is shown but empty.
void emptyTexts(Gtk::Widget& widget, std::vector<std::string>& found, const std::string& path = "") {
  if (!widget.get_visible() && !widget.get_no_show_all()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_visible()) {
    const bool isError = label->get_style_context()->has_class("warning");
    if (label->get_text().empty() && !isError) found.push_back(path + "/" + G_OBJECT_TYPE_NAME(widget.gobj()));
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    std::vector<Gtk::Widget*> children;
    gtk_container_forall(
        container->gobj(), +[](GtkWidget* child, gpointer list) {
          static_cast<std::vector<Gtk::Widget*>*>(list)->push_back(Glib::wrap(child));
        },
        &children);
    for (auto* child : children) emptyTexts(*child, found, path + "/" + G_OBJECT_TYPE_NAME(widget.gobj()));
  }
}

// The first widget of type T under `widget`, depth first.
template <class T>
T* firstOf(Gtk::Widget& widget) {
  if (auto* found = dynamic_cast<T*>(&widget)) return found;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) {
      if (auto* found = firstOf<T>(*child)) return found;
    }
  }
  return nullptr;
}

class SignInPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }

  SignInPagesTest() {
    client.client().homeserver = matrix::Uri::parse("https://matrix.org");
    state = std::make_shared<MatrixState>(std::vector<MatrixState::ClientPtr>{}, store);
  }

  SignInNavigation navigation() {
    return {.location = [] { return std::string("/home"); },
            .go = [this](std::string to, std::any) { went.push_back(std::move(to)); }};
  }

  PageView* make(Which which, Gtk::Widget& context) {
    switch (which) {
      case Which::intro: return Gtk::make_managed<IntroPage>(context, navigation());
      case Which::signIn: return Gtk::make_managed<SignInPage>(context, navigation(), false);
      case Which::login: {
        auto shared = std::shared_ptr<matrix::Client>(std::shared_ptr<matrix::Client>{}, &client.client());
        return Gtk::make_managed<LoginPage>(context, navigation(), shared);
      }
    }
    return nullptr;
  }

  testing::TempDir dir;
  std::shared_ptr<PreferencesStore> store =
      std::make_shared<PreferencesStore>(dir.file("preferences.json"), nlohmann::json::object());
  testing::TestClient client{dir.file("client.sqlite")};
  std::shared_ptr<MatrixState> state;
  std::vector<std::string> went;
};

TEST_F(SignInPagesTest, EveryLabelHasItsTextInTheFirstFrameInGerman) {
  auto german = runUntilComplete(l10n::lookupL10n(l10n::Locale("de")));
  for (const auto which : {Which::intro, Which::signIn, Which::login}) {
    SCOPED_TRACE(nameOf(which));
    Gtk::OffscreenWindow window;
    l10n::L10n::install(window, german);
    MatrixState::install(window, state);
    // Made for the window before it is placed, as the route table does.
    auto* page = make(which, window);
    std::vector<std::string> empty;
    emptyTexts(*page, empty);
    EXPECT_EQ(empty, std::vector<std::string>{});
    EXPECT_FALSE(page->title().empty());
    window.add(*page);
    window.show_all();
    pumpEventQueue();
  }
}

TEST_F(SignInPagesTest, TheScaffoldBecomesACardWhenWideAndItsParticlesMoveOnlyWhileSeen) {
  Gtk::Window window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  MatrixState::install(window, state);
  auto* page = make(Which::intro, window);
  window.add(*page);
  window.set_default_size(1000, 760);
  window.show_all();
  LoginScaffold* scaffold = nullptr;
  runUntil([&] {
    scaffold = dynamic_cast<LoginScaffold*>(page->get_child());
    return scaffold && scaffold->get_allocated_width() >= 1000;
  });
  EXPECT_TRUE(scaffold->wide());
  EXPECT_TRUE(scaffold->animating());
  const auto before = scaffold->particles().particles().front();
  runUntil([&] { return scaffold->particles().particles().front().x != before.x; });

  page->pageHidden();
  EXPECT_FALSE(scaffold->animating()) << "a covered page draws nothing";
  page->pageShown();
  EXPECT_TRUE(scaffold->animating());
  window.hide();
  EXPECT_FALSE(scaffold->animating()) << "a hidden window draws nothing";
  window.show();
  window.resize(600, 760);
  runUntil([&] { return scaffold->get_allocated_width() == 600; });
  EXPECT_FALSE(scaffold->wide());
  EXPECT_FALSE(scaffold->animating());
}

// The names of the controls Tab stops at in one round, from `start` on
// (the page may have put the focus anywhere first).
std::vector<std::string> tabStops(Gtk::Window& window, const std::string& start) {
  std::vector<std::string> stops;
  Gtk::Widget* first = nullptr;
  for (int i = 0; i < 40; ++i) {
    testing::pressKey(window, GDK_KEY_Tab);
    pumpEventQueue();
    auto* focus = window.get_focus();
    if (!focus || focus == first) break;
    const char* accessible = atk_object_get_name(gtk_widget_get_accessible(focus->gobj()));
    const auto name = accessible && *accessible ? std::string(accessible)
                                                : std::string("unnamed ") + G_OBJECT_TYPE_NAME(focus->gobj());
    if (!first && name != start) continue;
    if (!first) first = focus;
    stops.push_back(name);
  }
  return stops;
}

// The desktop's "reduce motion" for as long as it lives: the scaffold's
// particles and the revealers then draw once instead of at every frame, which
// on a loaded machine keeps every frame due and the loop never idle.
class NoAnimations {
 public:
  NoAnimations() {
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &before_, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  }
  ~NoAnimations() { end(); }
  // Back to the desktop's own setting before the end of the scope.
  void end() { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", before_, nullptr); }

 private:
  gboolean before_ = TRUE;
};

std::string focusName(Gtk::Window& window) {
  auto* focus = window.get_focus();
  const char* name = focus ? atk_object_get_name(gtk_widget_get_accessible(focus->gobj())) : nullptr;
  return name ? name : "";
}

TEST_F(SignInPagesTest, TabStopsAtEveryControlInReadingOrder) {
  struct Case {
    Which which;
    int width;
    // Where the page puts the focus once its first frame is drawn, if it does.
    std::string first;
    std::vector<std::string> stops;
  };
  const std::vector<Case> cases = {
      // The page's menu in the header comes round after the page.
      {Which::intro, 600, "", {"Create new account", "Sign in", "Main menu"}},
      // The card's links below it.
      {Which::intro, 1000, "", {"Create new account", "Sign in", "Website", "Help", "Privacy policy", "About",
                                "Main menu"}},
      // A server's row, then its radio button.
      {Which::signIn, 600, "Search or enter homeserver address",
       {"Search or enter homeserver address", "matrix.org", "matrix.org", "Continue"}},
      {Which::login, 600, "Matrix ID", {"Matrix ID", "Password", "Show password", "Login", "Password forgotten"}},
  };
  // Focus moves by keys alone; what moves on screen has no part in it.
  NoAnimations still;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.which)) + " " + std::to_string(c.width));
    Gtk::Window window;
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    MatrixState::install(window, state);
    auto* page = make(c.which, window);
    window.add(*page);
    window.set_default_size(c.width, 760);
    window.show_all();
    runUntil([&] { return page->get_allocated_width() >= c.width; });
    testing::focusWindow(window);
    if (auto* picker = dynamic_cast<SignInPage*>(page)) {
      runUntil([&] { return picker->controller().publicHomeserversState() == SignInViewModel::Fetch::done; });
    }
    // The page moves the focus to its first field after its first frame,
    // which a busy machine draws late: a Tab before it would be undone.
    if (!c.first.empty()) runUntil([&] { return focusName(window) == c.first; });
    pumpEventQueue();
    EXPECT_EQ(tabStops(window, c.stops.front()), c.stops);
  }
}

// A control as a screen reader meets it in the accessibility tree: what it
// is read as, and the controls it lies in.
struct Control {
  std::string role;
  std::string name;
  bool showing = false;
  AtkObject* object = nullptr;
  std::vector<AtkObject*> inside;
};

bool isControl(AtkObject* object, AtkStateSet* states) {
  switch (atk_object_get_role(object)) {
    case ATK_ROLE_PUSH_BUTTON:
    case ATK_ROLE_TOGGLE_BUTTON:
    case ATK_ROLE_CHECK_BOX:
    case ATK_ROLE_RADIO_BUTTON:
    case ATK_ROLE_MENU_ITEM:
    case ATK_ROLE_CHECK_MENU_ITEM:
    case ATK_ROLE_RADIO_MENU_ITEM:
    case ATK_ROLE_ENTRY:
    case ATK_ROLE_PASSWORD_TEXT:
    case ATK_ROLE_COMBO_BOX:
    case ATK_ROLE_LINK:
    case ATK_ROLE_SLIDER:
    case ATK_ROLE_SPIN_BUTTON:
    case ATK_ROLE_PAGE_TAB: return true;
    case ATK_ROLE_TEXT: return atk_state_set_contains_state(states, ATK_STATE_EDITABLE);
    // An entry's icon is one of these, with actions even where it does nothing.
    case ATK_ROLE_ICON:
    case ATK_ROLE_IMAGE:
    case ATK_ROLE_LIST_ITEM: return atk_state_set_contains_state(states, ATK_STATE_FOCUSABLE) || ATK_IS_ACTION(object);
    default: return false;
  }
}

// Every control under `object`, hidden ones too: a screen reader lists
// what a revealer or a popup holds before it opens.
void controlsOf(AtkObject* object, std::vector<Control>& found, std::vector<AtkObject*> inside = {}) {
  AtkStateSet* states = atk_object_ref_state_set(object);
  if (isControl(object, states)) {
    const char* name = atk_object_get_name(object);
    AtkRelationSet* relations = atk_object_ref_relation_set(object);
    const bool labelled = relations && atk_relation_set_contains(relations, ATK_RELATION_LABELLED_BY);
    if (relations) g_object_unref(relations);
    // Named in a failure by its widget's type and where it lies.
    std::string role = atk_role_get_name(atk_object_get_role(object));
    if (AtkObject* parent = atk_object_get_parent(object); parent && !GTK_IS_ACCESSIBLE(object)) {
      role += std::string(" of ") + G_OBJECT_TYPE_NAME(parent);
    }
    if (GTK_IS_ACCESSIBLE(object)) {
      for (GtkWidget* at = gtk_accessible_get_widget(GTK_ACCESSIBLE(object)); at; at = gtk_widget_get_parent(at)) {
        role += std::string(" in ") + G_OBJECT_TYPE_NAME(at);
        if (role.size() > 160) break;
      }
    }
    found.push_back({.role = role,
                     .name = name && *name ? name : labelled ? "(labelled)" : "",
                     .showing = bool(atk_state_set_contains_state(states, ATK_STATE_SHOWING)),
                     .object = object,
                     .inside = inside});
    inside.push_back(object);
  }
  g_object_unref(states);
  for (int i = 0, n = atk_object_get_n_accessible_children(object); i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(object, i);
    if (!child) continue;
    controlsOf(child, found, inside);
    g_object_unref(child);
  }
}

// A name a screen reader would read out as a file name: "open-menu-symbolic".
bool isIconName(const std::string& name) {
  static const matrix::Regex icon("^[a-z0-9]+(-[a-z0-9]+)*-symbolic$|^[a-z0-9]+(-[a-z0-9]+){2,}$",
                                  {.dollarEndOnly = true});
  return icon.matches(name);
}

TEST_F(SignInPagesTest, EveryControlHasANameOfItsOwnAndNoneIsReadByAnIconName) {
  struct Case {
    Which which;
    int width;
    // Typed into the page's first entry: a search field shows its clear icon.
    std::string typed;
  };
  NoAnimations still;
  for (const auto& c : {Case{Which::intro, 600, ""}, Case{Which::intro, 1000, ""}, Case{Which::signIn, 600, ""},
                        Case{Which::signIn, 600, "example.org"}, Case{Which::login, 600, "@alice:example.org"},
                        Case{Which::login, 1000, ""}}) {
    SCOPED_TRACE(std::string(nameOf(c.which)) + " " + std::to_string(c.width) + " " + c.typed);
    Gtk::Window window;
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    MatrixState::install(window, state);
    auto* page = make(c.which, window);
    // In the window's snack-bar host, as the app places its pages.
    window.add(*Gtk::make_managed<SnackBarHost>(page));
    window.set_default_size(c.width, 760);
    window.show_all();
    runUntil([&] { return page->get_allocated_width() >= c.width; });
    if (auto* picker = dynamic_cast<SignInPage*>(page)) {
      runUntil([&] { return picker->controller().publicHomeserversState() == SignInViewModel::Fetch::done; });
    }
    if (!c.typed.empty()) {
      auto* entry = firstOf<Gtk::Entry>(*page);
      ASSERT_TRUE(entry);
      entry->set_text(c.typed);
    }
    pumpEventQueue();

    std::vector<Control> controls;
    controlsOf(gtk_widget_get_accessible(GTK_WIDGET(window.gobj())), controls);
    EXPECT_GE(controls.size(), 3u);
    for (const auto& control : controls) {
      EXPECT_FALSE(control.name.empty()) << "a " << control.role << " without a name";
      EXPECT_FALSE(isIconName(control.name)) << "a " << control.role << " read by its icon: " << control.name;
    }
    // Two controls on screen read alike cannot be told apart; a row named by
    // the control it holds is one place.
    for (std::size_t i = 0; i < controls.size(); ++i) {
      for (std::size_t j = i + 1; j < controls.size(); ++j) {
        const auto& a = controls[i];
        const auto& b = controls[j];
        if (!a.showing || !b.showing || a.name != b.name || a.name.empty()) continue;
        const bool nested = std::find(b.inside.begin(), b.inside.end(), a.object) != b.inside.end();
        EXPECT_TRUE(nested) << "a " << a.role << " and a " << b.role << " both read \"" << a.name << "\"";
      }
    }
  }
}

TEST_F(SignInPagesTest, TheEyeButtonShowsThePasswordFromTheKeyboardAndSaysWhetherItIsShown) {
  NoAnimations still;
  Gtk::Window window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  MatrixState::install(window, state);
  auto* page = static_cast<LoginPage*>(make(Which::login, window));
  window.add(*page);
  window.show_all();
  testing::focusWindow(window);
  runUntil([&] { return focusName(window) == "Matrix ID"; });
  testing::pressKey(window, GDK_KEY_Tab);
  auto* password = dynamic_cast<Gtk::Entry*>(window.get_focus());
  ASSERT_TRUE(password);
  EXPECT_FALSE(password->get_visibility());
  testing::pressKey(window, GDK_KEY_Tab);
  ASSERT_EQ(focusName(window), "Show password");
  auto* eye = window.get_focus();
  const auto pressed = [&] {
    AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(eye->gobj()));
    const bool on = atk_state_set_contains_state(states, ATK_STATE_CHECKED);
    g_object_unref(states);
    return on;
  };
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(eye->gobj())), ATK_ROLE_TOGGLE_BUTTON);
  EXPECT_FALSE(pressed());

  testing::pressKey(window, GDK_KEY_space);
  runUntil([&] { return page->controller().showPassword(); });
  pumpEventQueue();
  EXPECT_TRUE(password->get_visibility());
  EXPECT_TRUE(pressed()) << "read as pressed while the password shows";
  EXPECT_EQ(window.get_focus(), eye) << "the focus stays on the button";
  testing::pressKey(window, GDK_KEY_space);
  runUntil([&] { return !page->controller().showPassword(); });
  pumpEventQueue();
  EXPECT_FALSE(password->get_visibility());
  EXPECT_FALSE(pressed());
}

TEST_F(SignInPagesTest, TypedTextStaysInTheEntriesWhenThePageRedraws) {
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  MatrixState::install(window, state);
  auto* page = static_cast<LoginPage*>(make(Which::login, window));
  window.add(*page);
  window.show_all();
  pumpEventQueue();
  auto* entry = firstOf<Gtk::Entry>(*page);
  ASSERT_TRUE(entry);
  entry->set_text("@ali");
  entry->set_position(2);
  page->controller().toggleShowPassword();  // a change that redraws the page
  pumpEventQueue();
  EXPECT_EQ(entry->get_text(), "@ali");
  EXPECT_EQ(entry->get_position(), 2) << "the cursor stays where it was";
}

TEST_F(SignInPagesTest, AnAddressTypedKeyByKeyReplacesItsRowOnEveryKey) {
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  MatrixState::install(window, state);
  auto* page = static_cast<SignInPage*>(make(Which::signIn, window));
  window.add(*page);
  window.show_all();
  pumpEventQueue();
  auto* search = firstOf<Gtk::Entry>(*page);
  auto* list = firstOf<LazyListBox>(*page);
  ASSERT_TRUE(search && list);
  // Each key drops the row of the address typed so far and makes the next:
  // the radio group must not keep the rows gone.
  const std::string address = "http://127.0.0.1:8008";
  for (std::size_t length = 1; length <= address.size(); ++length) {
    search->set_text(address.substr(0, length));
    pumpEventQueue();
  }
  const auto rows = list->get_children();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](Gtk::Widget* row) { return row->get_visible(); }))
      << "the typed address is offered";
}

struct Shot {
  Which which;
  ThemeMode mode;
  int width;
};

class SignInScreenshotTest : public SignInPagesTest, public ::testing::WithParamInterface<Shot> {};

TEST_P(SignInScreenshotTest, IsSavedForPeopleToLookAt) {
  const auto [which, mode, width] = GetParam();
  const auto folder = std::filesystem::path(TANDREL_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  const auto file = folder / (std::string("sign_in_") + nameOf(which) + "_" + std::string(name(mode)) + "_" +
                              (width > 840 ? "wide" : "narrow") + ".png");
  std::filesystem::remove(file);

  auto themeStore = std::make_shared<PreferencesStore>(dir.file("theme.json"), nlohmann::json::object());
  auto controller = ThemeController::create(
      [themeStore] { return async::Future<std::shared_ptr<PreferencesStore>>::value(themeStore); });
  runUntilComplete(controller->setThemeMode(mode));
  // Still while the page settles: under load a moving scaffold keeps a frame
  // always due and the pumps below never find the loop idle.
  NoAnimations still;
  Gtk::OffscreenWindow window;
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  MatrixState::install(window, state);
  auto* builder = Gtk::make_managed<ThemeBuilder>(
      [&](ThemeBuilder& context, ThemeMode, std::optional<Color>) {
        // Built before the builder is placed: its context is the window's.
        engine::setContextParent(context, window);
        return make(which, context);
      },
      controller);
  window.add(*builder);
  window.set_size_request(width, 720);
  window.show_all();
  runUntil([&] { return builder->get_allocated_width() == width; });
  // The picker's list has come (or failed and offers the default alone).
  if (which == Which::signIn) {
    runUntil([&] {
      auto* page = dynamic_cast<SignInPage*>(builder->get_child());
      return page && page->controller().publicHomeserversState() == SignInViewModel::Fetch::done;
    });
  }
  pumpEventQueue();
  // One frame drawn here with the particles as the desktop shows them; the
  // loop is not run again, so their ticking cannot hold it.
  still.end();
  // The setting restyles the page; its new sizes are taken now, not at a frame.
  auto pixbuf = testing::drawnNow(window);
  ASSERT_TRUE(pixbuf);
  pixbuf->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file));
}

std::vector<Shot> shots() {
  std::vector<Shot> all;
  for (const auto which : {Which::intro, Which::signIn, Which::login}) {
    for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
      for (const int width : {420, 1100}) all.push_back({which, mode, width});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Pages, SignInScreenshotTest, ::testing::ValuesIn(shots()),
                         [](const ::testing::TestParamInfo<Shot>& info) {
                           return std::string(nameOf(info.param.which)) + "_" + std::string(name(info.param.mode)) +
                                  "_" + (info.param.width > 840 ? "wide" : "narrow");
                         });

}  // namespace
}  // namespace tandrel::app
