// What VisibilityWatch tells the rows of a scrolled list on the test
// display: exactly the rows inside the visible part, after scrolling and
// after a layout that moves them without scrolling; mapped outside a
// scrolled window; and it stays sound when widgets move between scrolled
// windows or watches end while a check of all of them runs.

#include "app/widgets/visibility_watch.hpp"

#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

constexpr int kRows = 40;
constexpr int kRowHeight = 50;

// A row with its watch, which remembers what the watch told it.
class Watched : public Gtk::DrawingArea {
 public:
  Watched() {
    set_size_request(100, kRowHeight);
    watch.signal_changed().connect([this](bool) { ++changes; });
  }
  ~Watched() override { ++ended; }
  VisibilityWatch watch{*this};
  int changes = 0;
  static inline int ended = 0;
};

class VisibilityWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    column.pack_start(*header, false, false);
    header->set_size_request(100, 0);
    // The rows in a widget with a window of its own: moving it moves them
    // without a new allocation of theirs.
    holder.add(rows);
    column.pack_start(holder, false, false);
    for (int i = 0; i < kRows; ++i) {
      list.push_back(Gtk::make_managed<Watched>());
      rows.pack_start(*list.back(), false, false);
    }
    scroller.add(column);
    window.add(scroller);
    window.set_default_size(200, 300);
  }
  void TearDown() override {
    window.hide();
    testing::pumpEventQueue();
  }

  void show() {
    window.show_all();
    testing::runUntil([&] { return list.front()->watch.visible(); });
  }
  // Waits for the watches' idle after a change.
  void settle() {
    testing::runUntil([&] { return visibleRows() == inSight(); });
  }
  std::set<int> visibleRows() {
    std::set<int> rows;
    for (int i = 0; i < kRows; ++i) {
      if (list[i]->watch.visible()) rows.insert(i);
    }
    return rows;
  }
  // What lies inside the scrolled window, by its geometry.
  std::set<int> inSight() {
    std::set<int> rows;
    for (int i = 0; i < kRows; ++i) {
      int x = 0;
      int y = 0;
      auto& area = *list[i];
      if (area.translate_coordinates(scroller, 0, 0, x, y) && y + area.get_allocated_height() > 0 &&
          y < scroller.get_allocated_height()) {
        rows.insert(i);
      }
    }
    return rows;
  }

  Gtk::Window window;
  Gtk::ScrolledWindow scroller;
  Gtk::Box column{Gtk::ORIENTATION_VERTICAL};
  Gtk::DrawingArea* header = Gtk::make_managed<Gtk::DrawingArea>();
  Gtk::EventBox holder;
  Gtk::Box rows{Gtk::ORIENTATION_VERTICAL};
  std::vector<Watched*> list;
};

TEST_F(VisibilityWatchTest, ScrollingShowsExactlyTheRowsInSightAndTellsOnlyChanges) {
  show();
  settle();
  const auto first = visibleRows();
  ASSERT_TRUE(first.contains(0));
  ASSERT_FALSE(first.contains(kRows - 1));
  ASSERT_LT(first.size(), 10u);

  auto adjustment = scroller.get_vadjustment();
  const double bottom = adjustment->get_upper() - adjustment->get_page_size();
  for (const double value : {double(kRowHeight) / 2, 7.0 * kRowHeight, bottom, 3.0 * kRowHeight, 0.0}) {
    std::vector<bool> before;
    std::vector<int> changes;
    for (auto* row : list) {
      before.push_back(row->watch.visible());
      changes.push_back(row->changes);
    }
    adjustment->set_value(value);
    settle();
    testing::pumpEventQueue();
    EXPECT_EQ(visibleRows(), inSight()) << "scrolled to " << value;
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(list[i]->changes - changes[i], before[i] != list[i]->watch.visible() ? 1 : 0)
          << "row " << i << " scrolled to " << value;
    }
  }
  EXPECT_TRUE(visibleRows().contains(0));
}

TEST_F(VisibilityWatchTest, AScrollStepLooksOnlyAtTheRowsInSightBeforeAndAfterIt) {
  show();
  settle();
  const auto inView = visibleRows().size();
  auto adjustment = scroller.get_vadjustment();
  for (const double value : {double(kRowHeight), 10.5 * kRowHeight, 30.0 * kRowHeight}) {
    const auto before = VisibilityWatch::checks();
    adjustment->set_value(value);
    settle();
    testing::pumpEventQueue();
    EXPECT_EQ(visibleRows(), inSight()) << "scrolled to " << value;
    EXPECT_LE(VisibilityWatch::checks() - before, 2 * inView + 2) << "scrolled to " << value;
  }
}

TEST_F(VisibilityWatchTest, RowsPushedOutOfSightByALayoutChangeAreNoLongerVisible) {
  show();
  settle();
  const auto before = visibleRows();
  // The header above grows: the rows move down without any scrolling.
  header->set_size_request(100, 4 * kRowHeight);
  testing::runUntil([&] { return !visibleRows().contains(*before.rbegin()); });
  settle();
  EXPECT_EQ(scroller.get_vadjustment()->get_value(), 0);
  EXPECT_TRUE(visibleRows().contains(0));
  EXPECT_LT(visibleRows().size(), before.size());
  // Scrolling goes by the rows' new places, not those before the change.
  for (const double value : {2.0 * kRowHeight, 6.0 * kRowHeight}) {
    scroller.get_vadjustment()->set_value(value);
    settle();
    testing::pumpEventQueue();
    EXPECT_EQ(visibleRows(), inSight()) << "scrolled to " << value;
  }
}

TEST_F(VisibilityWatchTest, OutsideAScrolledWindowAWidgetIsVisibleWhileMapped) {
  Gtk::Window plain;
  Gtk::Box box;
  auto* row = Gtk::make_managed<Watched>();
  box.pack_start(*row, false, false);
  plain.add(box);
  EXPECT_FALSE(row->watch.visible());
  plain.show_all();
  testing::runUntil([&] { return row->watch.visible(); });
  // Unmapped: known at once, before any idle.
  box.hide();
  EXPECT_FALSE(row->watch.visible());
  box.show();
  testing::runUntil([&] { return row->watch.visible(); });
  plain.hide();
  EXPECT_FALSE(row->watch.visible());
  EXPECT_EQ(row->changes, 4);
}

TEST_F(VisibilityWatchTest, AWidgetMovedToAnotherScrolledWindowFollowsThatOne) {
  show();
  settle();
  Gtk::Window other;
  auto otherScroller = std::make_unique<Gtk::ScrolledWindow>();
  auto* otherColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* spacer = Gtk::make_managed<Gtk::DrawingArea>();
  spacer->set_size_request(100, 2000);
  otherColumn->pack_start(*spacer, false, false);
  otherScroller->add(*otherColumn);
  other.add(*otherScroller);
  other.set_default_size(200, 300);
  other.show_all();

  // Row 0 moves below the spacer of the other window: out of its sight.
  auto* moved = list[0];
  ASSERT_TRUE(moved->watch.visible());
  moved->reference();
  rows.remove(*moved);
  otherColumn->pack_start(*moved, false, false);
  moved->unreference();
  testing::pumpEventQueue();
  EXPECT_FALSE(moved->watch.visible());

  // Scrolling the first window no longer concerns it; the other one does.
  scroller.get_vadjustment()->set_value(0);
  testing::pumpEventQueue();
  EXPECT_FALSE(moved->watch.visible());
  auto adjustment = otherScroller->get_vadjustment();
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  testing::runUntil([&] { return moved->watch.visible(); });

  // The other scrolled window goes, with the row inside; the first window's
  // rows go on as before.
  list.erase(list.begin());
  otherScroller.reset();
  scroller.get_vadjustment()->set_value(5.0 * kRowHeight);
  testing::runUntil([&] { return !list.front()->watch.visible(); });
  EXPECT_EQ(visibleRows(), inSight());
}

TEST_F(VisibilityWatchTest, AWatchEndedByAnotherOnesHandlerIsNotLookedAtAgain) {
  // The first row that becomes visible removes every other row, while all
  // of them wait in the same check.
  static int spoken;
  spoken = 0;
  for (auto* row : list) {
    row->watch.signal_changed().connect([this, row](bool) {
      ++spoken;
      for (auto*& other : list) {
        if (other && other != row) {
          // Managed, but taken out of the list it is gone only when deleted.
          delete std::exchange(other, nullptr);
        }
      }
    });
  }
  Watched::ended = 0;
  window.show_all();
  testing::runUntil([&] { return spoken > 0; });
  EXPECT_EQ(Watched::ended, kRows - 1);
  testing::pumpEventQueue();
  EXPECT_EQ(spoken, 1);
  EXPECT_EQ(rows.get_children().size(), 1u);
  std::erase(list, nullptr);
  EXPECT_TRUE(list.front()->watch.visible());
}

}  // namespace
}  // namespace tandrel::app
