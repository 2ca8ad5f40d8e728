// The page stack on the test display: the header bar follows the top page,
// back works from its button and keys, the focus moves with the pages, and
// a page that slid out is freed.

#include "app/widgets/page_stack_view.hpp"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <memory>
#include <string>
#include <vector>

#include "app/widgets/page.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::app {
namespace {

// Two entries let a test tell a remembered focus from the default one: an arriving page focuses
// first, so focus found on second must have been restored.
class EntryPage : public PageView {
 public:
  EntryPage(const std::string& title, std::vector<std::string>& log) : log_(log) {
    setTitle(title);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    column->pack_start(*first);
    column->pack_start(*second);
    add(*column);
    show_all();
  }
  // The title is read when the notice arrives, not when the page is made, so a renamed page is
  // logged under its new name.
  void pageShown() override { log_.push_back("shown " + title()); }
  void pageHidden() override { log_.push_back("hidden " + title()); }
  Gtk::Entry* first = Gtk::make_managed<Gtk::Entry>();
  Gtk::Entry* second = Gtk::make_managed<Gtk::Entry>();

 private:
  std::vector<std::string>& log_;
};

class PageStackViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
    hdy_init();
  }
  void SetUp() override {
    view = Gtk::make_managed<PageStackView>();
    // Kept while a test moves it into another box.
    view->reference();
    window.add(*view);
    window.set_default_size(400, 300);
    window.show_all();
    // The tests press keys and compare the focus widget, so the window is given the focus before
    // any page is pushed.
    testing::focusWindow(window);
  }
  // Pending events run while the fixture's extra reference still keeps the view alive. Giving that
  // reference back leaves the view to its container.
  void TearDown() override {
    testing::pumpEventQueue();
    view->unreference();
  }

  std::shared_ptr<EntryPage> page(const std::string& title) { return std::make_shared<EntryPage>(title, log); }
  Gtk::Button& backButton() { return view->headerBar().backButton(); }

  std::vector<std::string> log;
  // Declared after the log and so destroyed before it, while the log that the pages refer to still
  // exists.
  Gtk::Window window;
  PageStackView* view = nullptr;
};

TEST_F(PageStackViewTest, TheHeaderBarShowsTheTopPagesTitleAndABackButtonOnlyAboveTheRoot) {
  auto rooms = page("Chats");
  view->stack().push(rooms);
  EXPECT_EQ(view->headerBar().title(), "Chats");
  EXPECT_FALSE(backButton().get_visible());
  EXPECT_EQ(view->visiblePage(), rooms.get());

  auto room = page("Garden");
  view->stack().push(room);
  EXPECT_EQ(view->headerBar().title(), "Garden");
  EXPECT_TRUE(backButton().get_visible());
  EXPECT_TRUE(backButton().is_sensitive()) << "the back action is enabled";
  // The button needs an accessible name, and the tooltip must use the same words.
  EXPECT_FALSE(backButton().get_accessible()->get_name().empty());
  EXPECT_EQ(backButton().get_tooltip_text(), backButton().get_accessible()->get_name());

  room->setTitle("Yard");
  EXPECT_EQ(view->headerBar().title(), "Yard") << "a renamed page renames the header bar";
  rooms->setTitle("All chats");
  EXPECT_EQ(view->headerBar().title(), "Yard") << "a covered page does not";

  // This emits the click directly, and the title is checked without running the event loop, so the
  // header bar must follow the stack at once.
  backButton().clicked();
  EXPECT_EQ(view->headerBar().title(), "All chats");
  EXPECT_FALSE(backButton().get_visible());
  // Garden leaves as "hidden Yard" because it was renamed while on top.
  EXPECT_EQ(log, (std::vector<std::string>{"shown Chats", "hidden Chats", "shown Garden", "hidden Yard",
                                           "shown All chats"}));
}

// The depth runs 3, 3, 3, 2 while Escape is off, showing that only Alt+Left went back. With Escape
// turned on it drops to 1, and then neither key can take the root away.
TEST_F(PageStackViewTest, AltLeftGoesBackAndEscapeOnlyWhereAsked) {
  view->stack().push(page("Chats"));
  view->stack().push(page("Garden"));
  view->stack().push(page("Details"));
  ASSERT_TRUE(view->stack().top());

  testing::pressKey(window, GDK_KEY_Escape);
  EXPECT_EQ(view->stack().depth(), 3u) << "Escape is not back in a window";
  testing::pressKey(window, GDK_KEY_Left);
  EXPECT_EQ(view->stack().depth(), 3u) << "Left alone moves in the entry";
  // GDK_MOD1_MASK is the Alt key.
  testing::pressKey(window, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(view->stack().depth(), 2u);

  view->setEscapeGoesBack(true);
  testing::pressKey(window, GDK_KEY_Escape);
  EXPECT_EQ(view->stack().depth(), 1u);
  testing::pressKey(window, GDK_KEY_Escape);
  testing::pressKey(window, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(view->stack().depth(), 1u) << "nothing below the root";
}

TEST_F(PageStackViewTest, TheFocusMovesIntoAnArrivingPageAndBackToWhereItWas) {
  auto rooms = page("Chats");
  view->stack().push(rooms);
  // The second entry is focused on purpose, since coming back to the first could not be told from
  // an ordinary arrival.
  rooms->second->grab_focus();
  auto room = page("Garden");
  view->stack().push(room);
  // The focus may arrive only after push has returned, so the test waits for it.
  testing::runUntil([&] { return window.get_focus() == room->first; });
  testing::pressKey(window, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(window.get_focus(), rooms->second);

  // A page pushed while the focus is beside the stack leaves it there.
  window.remove();
  auto* columns = Gtk::make_managed<Gtk::Box>();
  auto* beside = Gtk::make_managed<Gtk::Entry>();
  columns->pack_start(*beside);
  columns->pack_start(*view);
  window.add(*columns);
  columns->show_all();
  beside->grab_focus();
  view->stack().push(page("Garden"));
  // Running the pending events gives a late focus move the chance to happen, so that the check
  // below would catch it.
  testing::pumpEventQueue();
  EXPECT_EQ(window.get_focus(), beside);
}

// The pages are made inside lambdas that return weak pointers, so the test itself owns none of
// them and expiry shows that stack and view have both let go.
TEST_F(PageStackViewTest, APageThatSlidOutIsFreedAndAReplacedOneAtOnce) {
  view->stack().push(page("Chats"));
  std::weak_ptr<EntryPage> garden = [&] {
    auto p = page("Garden");
    view->stack().push(p);
    return std::weak_ptr<EntryPage>(p);
  }();
  // Garden must have fully arrived before the pop, so that it really slides out. The pointer from
  // lock() lasts only for the comparison and does not keep the page alive.
  testing::runUntil([&] { return view->visiblePage() == garden.lock().get(); });
  view->stack().pop();
  testing::runUntil([&] { return garden.expired(); });
  // The stack knows its pages as StackPage, which need not be widgets, so comparing with the
  // visible widget takes a cast across the two bases.
  EXPECT_EQ(view->visiblePage(), dynamic_cast<Gtk::Widget*>(view->stack().top()));

  std::weak_ptr<EntryPage> details = [&] {
    auto p = page("Details");
    view->stack().push(p);
    return std::weak_ptr<EntryPage>(p);
  }();
  view->stack().replace(page("Members"));
  testing::runUntil([&] { return details.expired(); });
  // Members took the place of Details above Chats, so the depth is still two and the back button
  // stays.
  EXPECT_EQ(view->headerBar().title(), "Members");
  EXPECT_TRUE(backButton().get_visible());
}

// The button and the key must both go through the handler. The click takes Details away, the key
// then takes Garden, and each is logged by the title on top before the stack changes.
TEST_F(PageStackViewTest, ARouteTableTakesBackAndSetsTheStack) {
  auto rooms = page("Chats");
  view->stack().setPages({rooms, page("Garden"), page("Details")});
  std::vector<std::string> asked;
  view->stack().setBackHandler([&] {
    asked.push_back("to parent of " + view->stack().top()->title());
    // This is a copy, so removing the last page does not touch the stack until setPages announces
    // the change.
    auto pages = view->stack().pages();
    pages.pop_back();
    view->stack().setPages(pages);
    return true;
  });
  backButton().clicked();
  // The keys reach the stack from the focus, which moves into the page shown.
  testing::runUntil([&] { return window.get_focus() && window.get_focus()->is_ancestor(*view); });
  testing::pressKey(window, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(asked, (std::vector<std::string>{"to parent of Details", "to parent of Garden"}));
  EXPECT_EQ(view->headerBar().title(), "Chats");
  EXPECT_FALSE(backButton().get_visible());
}

}  // namespace
}  // namespace tandrel::app
