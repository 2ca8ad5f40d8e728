// A controller's list in a LazyListBox on the test display: rows are made
// once per item and updated in place, a moved item keeps its row with its
// selection and focus, and a removed item's row ends. Only the rows in
// sight are laid out: a move leaves the rest untouched, and the keys reach
// rows out of sight.

#include "app/widgets/list_box_binding.hpp"

#include <gtest/gtest.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/lazy_list_box.hpp"
#include "app/widgets/visibility_watch.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::app {
namespace {

struct Item {
  std::string key;
  std::string text;
  bool operator==(const Item&) const = default;
};

class LabelRow : public Gtk::ListBoxRow {
 public:
  explicit LabelRow(const Item& item) {
    label_->set_text(item.text);
    add(*label_);
    ++alive;
  }
  ~LabelRow() override { --alive; }
  std::string text() const { return label_->get_text(); }
  void set(const Item& item) {
    label_->set_text(item.text);
    ++updates;
  }
  static inline int alive = 0;
  int updates = 0;

 private:
  Gtk::Label* label_ = Gtk::make_managed<Gtk::Label>();
};

// A row whose content lies on a window of its own, as the chat list's rows
// do, with a watch on whether its label can be seen.
class SurfaceRow : public Gtk::ListBoxRow {
 public:
  explicit SurfaceRow(const Item& item) : label_(item.text) {
    label_.set_size_request(-1, 40);
    surface_.add(label_);
    add(surface_);
    show_all();
  }
  Gtk::Label& label() { return label_; }
  VisibilityWatch& watch() { return watch_; }

 private:
  Gtk::EventBox surface_;
  Gtk::Label label_;
  VisibilityWatch watch_{label_};
};

class ListBoxBindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    scroller.add(box);
    window.add(scroller);
    window.set_default_size(300, 400);
    window.show_all();
  }
  void TearDown() override { testing::pumpEventQueue(); }

  void fill(int n) {
    for (int i = 0; i < n; ++i) model.append({std::to_string(i), "room " + std::to_string(i)});
  }
  // Until the window has laid out and painted a frame after what happened.
  void settle() {
    testing::pumpEventQueue();
    GdkFrameClock* clock = gdk_window_get_frame_clock(window.get_window()->gobj());
    bool painted = false;
    const gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* done) { *done = true; }),
                                                    &painted);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    testing::runUntil([&] {
      testing::pumpEventQueue();
      return painted;
    });
    g_signal_handler_disconnect(clock, handler);
  }
  ListBoxBinding<Item>::Rows surfaceRows() {
    return {.create = [](const Item& item) { return Gtk::make_managed<SurfaceRow>(item); },
            .update = [](Gtk::ListBoxRow& row, const Item& item) {
              static_cast<SurfaceRow&>(row).label().set_text(item.text);
            }};
  }
  // A press and release of the first button at (x, y) of the list.
  void click(int x, int y) {
    for (auto type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      auto* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(box.get_window()->gobj()));
      event->button.x = x;
      event->button.y = y;
      event->button.button = GDK_BUTTON_PRIMARY;
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      gdk_event_set_device(event, pointer);
      gdk_event_set_source_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  // Rows drawn in the part the scroller shows.
  bool inSight(std::size_t index) {
    const auto area = box.rowArea(index);
    const auto adjustment = scroller.get_vadjustment();
    return area && area->get_y() >= adjustment->get_value() &&
           area->get_y() + area->get_height() <= adjustment->get_value() + adjustment->get_page_size();
  }

  ListBoxBinding<Item>::Rows labelRows() {
    return {.create = [](const Item& item) { return Gtk::make_managed<LabelRow>(item); },
            .update = [](Gtk::ListBoxRow& row, const Item& item) { static_cast<LabelRow&>(row).set(item); }};
  }
  LabelRow& row(const ListBoxBinding<Item>& binding, std::size_t index) {
    return *static_cast<LabelRow*>(binding.rowAt(index));
  }
  std::vector<std::string> shownTexts() {
    std::vector<std::string> out;
    for (auto* child : box.get_children()) {
    if (auto* labelled = dynamic_cast<LabelRow*>(child)) {
      out.push_back(labelled->text());
    } else {
      out.push_back(static_cast<SurfaceRow*>(child)->label().get_text());
    }
  }
    return out;
  }

  Gtk::Window window;
  Gtk::ScrolledWindow scroller;
  LazyListBox box;
  ListModel<Item> model;
};

TEST_F(ListBoxBindingTest, AThousandRowsWithAHundredChangesASecondAreMadeOnceAndUpdatedInPlace) {
  for (int i = 0; i < 1000; ++i) model.append({std::to_string(i), "room " + std::to_string(i)});
  ListBoxBinding<Item> binding(box, model, labelRows());
  EXPECT_EQ(binding.rowsCreated(), 1000u) << "every row at once unless asked otherwise";
  std::map<ItemId, Gtk::ListBoxRow*> rowOf;
  for (std::size_t i = 0; i < model.size(); ++i) rowOf[model.idAt(i)] = binding.rowAt(i);

  // Ten seconds of a busy account: each second 100 rooms get a new preview.
  for (int second = 0; second < 10; ++second) {
    for (int k = 0; k < 100; ++k) {
      const std::size_t index = static_cast<std::size_t>((second * 37 + k * 10) % 1000);
      model.update(index, [&](Item& item) { item.text = "second " + std::to_string(second); });
    }
    testing::pumpEventQueue();
  }
  EXPECT_EQ(binding.rowsCreated(), 1000u) << "a change built a row";
  EXPECT_EQ(LabelRow::alive, 1000);
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(binding.rowAt(i), rowOf.at(model.idAt(i)));
    ASSERT_EQ(row(binding, i).text(), model.at(i).text) << "row " << i;
  }
  EXPECT_EQ(row(binding, 370).updates, 1);
}

// The first screen's rows at once, the rest in idle steps; what changes
// meanwhile, in the rows made or beyond them, is shown once the fill is done.
TEST_F(ListBoxBindingTest, ALongListMakesItsFirstScreenAtOnceAndFollowsChangesWhileTheRestIsMade) {
  for (int i = 0; i < 1000; ++i) model.append({std::to_string(i), "room " + std::to_string(i)});
  auto rows = labelRows();
  rows.atOnce = 24;
  ListBoxBinding<Item> binding(box, model, rows);
  EXPECT_EQ(binding.rowsCreated(), 24u);
  EXPECT_FALSE(binding.complete());
  EXPECT_EQ(binding.rowAt(500), nullptr);

  model.update(3, [](Item& item) { item.text = "changed among the made"; });
  model.update(900, [](Item& item) { item.text = "changed beyond them"; });
  model.move(950, 0);
  model.move(1, 990);
  model.insert(0, {"new", "new at the top"});
  model.remove(500);
  testing::runUntil([&] { return binding.complete(); });

  std::vector<std::string> wanted;
  for (const auto& item : model.items()) wanted.push_back(item.text);
  EXPECT_EQ(shownTexts(), wanted);
  EXPECT_EQ(LabelRow::alive, static_cast<int>(model.size()));
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(row(binding, i).text(), model.at(i).text);
}

TEST_F(ListBoxBindingTest, RowsFollowInsertsRemovesAndMovesInTheModelsOrder) {
  ListBoxBinding<Item> binding(box, model, labelRows());
  for (const char* key : {"a", "b", "c", "d"}) model.append({key, key});
  model.insert(2, {"x", "x"});
  model.remove(0);
  model.move(3, 0);
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"d", "b", "x", "c"}));
  EXPECT_EQ(binding.rowsCreated(), 5u);
  testing::pumpEventQueue();
  EXPECT_EQ(LabelRow::alive, 4) << "the removed item's row still lives";

  // A sorted list arriving again and again: only new rooms get rows.
  model.reconcile({{"c", "c"}, {"y", "y"}, {"d", "d2"}, {"b", "b"}}, [](const Item& i) { return i.key; });
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"c", "y", "d2", "b"}));
  EXPECT_EQ(binding.rowsCreated(), 6u);
  model.clear();
  testing::pumpEventQueue();
  EXPECT_TRUE(box.get_children().empty());
  EXPECT_EQ(LabelRow::alive, 0);
}

TEST_F(ListBoxBindingTest, AMovedItemKeepsItsRowSelectionAndFocusWithoutASelectionNotice) {
  for (const char* key : {"a", "b", "c", "d", "e"}) model.append({key, key});
  ListBoxBinding<Item> binding(box, model, labelRows());
  std::vector<std::optional<ItemId>> notices;
  binding.signal_selected().connect([&](std::optional<ItemId> id) { notices.push_back(id); });

  const ItemId c = model.idAt(2);
  auto* rowOfC = binding.rowAt(2);
  testing::focusWindow(window);
  rowOfC->grab_focus();
  ASSERT_EQ(window.get_focus(), rowOfC);
  // Up and down again: the keys reach the list, and c is selected.
  testing::pressKey(window, GDK_KEY_Up);
  testing::pressKey(window, GDK_KEY_Down);
  ASSERT_EQ(window.get_focus(), rowOfC);
  ASSERT_EQ(binding.selectedId(), c);
  notices.clear();

  model.move(2, 0);
  model.move(0, 4);
  EXPECT_EQ(binding.rowAt(4), rowOfC);
  EXPECT_EQ(binding.selectedId(), c);
  EXPECT_EQ(box.selectedRow(), rowOfC);
  EXPECT_TRUE(rowOfC->get_state_flags() & Gtk::STATE_FLAG_SELECTED) << "drawn as selected";
  EXPECT_EQ(window.get_focus(), rowOfC);
  EXPECT_TRUE(notices.empty()) << "a move announced a selection";

  // The list's cursor stayed on the moved row: Up reaches the row now above.
  testing::pressKey(window, GDK_KEY_Up);
  EXPECT_EQ(window.get_focus(), binding.rowAt(3));
  ASSERT_EQ(notices, (std::vector<std::optional<ItemId>>{model.idAt(3)})) << "selection follows the cursor";

  model.remove(3);
  EXPECT_EQ(binding.selectedId(), std::nullopt);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), std::nullopt) << "the selected item left";
  EXPECT_EQ(window.get_focus(), binding.rowAt(3)) << "the focus went to the row that took its place";
  model.remove(3);
  EXPECT_EQ(window.get_focus(), binding.rowAt(2)) << "after the last row, to the one before";
}

TEST_F(ListBoxBindingTest, SelectionAndActivationNameItems) {
  for (const char* key : {"a", "b"}) model.append({key, key});
  ListBoxBinding<Item> binding(box, model, labelRows());
  std::vector<ItemId> activated;
  binding.signal_activated().connect([&](ItemId id) { activated.push_back(id); });
  model.move(1, 0);
  binding.rowAt(0)->activate();
  EXPECT_EQ(activated, (std::vector<ItemId>{model.idAt(0)}));
  EXPECT_EQ(model.find(activated[0])->key, "b");
  binding.select(model.idAt(1));
  EXPECT_EQ(box.selectedRow(), binding.rowAt(1));
  EXPECT_EQ(binding.selectedId(), model.idAt(1));
  binding.select(std::nullopt);
  EXPECT_EQ(box.selectedRow(), nullptr);
}

// A move gives the row its new place: it is never taken out of the list
// (unrealized, restyled and made again), and what it shows knows when it
// came into sight.
TEST_F(ListBoxBindingTest, AMovedRowStaysInTheListAndWhatItShowsSeesItCameIntoSight) {
  for (int i = 0; i < 60; ++i) model.append({std::to_string(i), "room " + std::to_string(i)});
  ListBoxBinding<Item> binding(box, model,
                               {.create = [](const Item& item) { return Gtk::make_managed<SurfaceRow>(item); },
                                .update = [](Gtk::ListBoxRow&, const Item&) {}});
  // Rows are mapped as the frame lays them out.
  settle();
  auto& bottom = static_cast<SurfaceRow&>(*binding.rowAt(59));
  auto& top = static_cast<SurfaceRow&>(*binding.rowAt(0));
  ASSERT_FALSE(bottom.watch().visible());
  ASSERT_TRUE(top.watch().visible());
  // The rows outlive the test's body: the count goes with them.
  auto unrealized = std::make_shared<int>(0);
  for (std::size_t i = 0; i < model.size(); ++i) {
    binding.rowAt(i)->signal_unrealize().connect([unrealized] { ++*unrealized; });
  }

  model.move(59, 0);
  model.move(1, 58);
  model.move(58, 1);
  testing::runUntil([&] {
    testing::pumpEventQueue();
    return bottom.watch().visible();
  });
  EXPECT_EQ(binding.rowAt(0), &bottom);
  EXPECT_EQ(binding.rowAt(1), &top);
  EXPECT_EQ(shownTexts().front(), "room 59");
  EXPECT_EQ(*unrealized, 0) << "a move took a row out of the list";
  EXPECT_TRUE(top.get_mapped()) << "a row that stayed in sight left the screen";
  EXPECT_EQ(binding.rowsCreated(), 60u);
}

// One message in the room at the bottom: its row rises to the top. Only the
// rows on screen are laid out again; the hundreds below keep their places
// without being touched, and were never laid out at all.
TEST_F(ListBoxBindingTest, AMoveLaysOutOnlyTheRowsInSightAndNoRowOutOfSightIsEverLaidOut) {
  fill(520);
  // Rows as high as a chat list's, so a screen holds a few.
  ListBoxBinding<Item> binding(box, model, surfaceRows());
  settle();
  auto allocations = std::make_shared<std::map<std::size_t, int>>();
  std::vector<Gtk::ListBoxRow*> rows;
  for (std::size_t i = 0; i < model.size(); ++i) rows.push_back(binding.rowAt(i));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i]->signal_size_allocate().connect([allocations, i](Gtk::Allocation&) { ++(*allocations)[i]; });
  }
  const int height = box.rowArea(0)->get_height();
  // The screen and the margins above and below it.
  const auto reach =
      static_cast<std::size_t>((scroller.get_vadjustment()->get_page_size() + 2 * LazyListBox::kAhead) / height + 2);
  std::size_t placed = 0;
  for (std::size_t i = 0; i < model.size(); ++i) placed += box.placed(i);
  ASSERT_GT(placed, 5u);
  ASSERT_LE(placed, reach) << "rows far out of sight were laid out";
  for (std::size_t i = reach; i < model.size(); ++i) {
    ASSERT_FALSE(rows[i]->get_mapped()) << "row " << i;
    ASSERT_LE(rows[i]->get_allocated_height(), 1) << "row " << i << " was laid out";
  }
  EXPECT_EQ(box.rowArea(519)->get_y(), 519 * height) << "every row has its place, laid out or not";

  model.move(519, 0);
  testing::runUntil([&] {
    testing::pumpEventQueue();
    return rows[519]->get_mapped();
  });
  EXPECT_EQ(rows[519]->get_allocation().get_y(), 0);
  EXPECT_EQ(box.rowArea(1)->get_y(), height);
  EXPECT_EQ(rows[0]->get_allocation().get_y(), height) << "the row it passed moved down";
  allocations->erase(519);
  for (const auto& [index, count] : *allocations) {
    EXPECT_LT(index, reach) << "row " << index << " out of sight was laid out again";
    EXPECT_EQ(count, 1) << "row " << index;
  }
  EXPECT_LE(allocations->size(), placed + 1);
  EXPECT_LE(rows[300]->get_allocated_height(), 1);
  EXPECT_EQ(box.rowArea(300)->get_y(), 300 * height);
}

// A row out of sight keeps the size it was measured at until it comes into
// sight: then it is measured again and the rows below it make room. Rows
// in sight, and rows shown or hidden, take their new sizes at once.
TEST_F(ListBoxBindingTest, RowsChangedOutOfSightTakeTheirNewHeightWhenTheyComeIntoSight) {
  fill(200);
  ListBoxBinding<Item> binding(box, model, surfaceRows());
  settle();
  const int height = box.rowArea(0)->get_height();
  const auto adjustment = scroller.get_vadjustment();
  ASSERT_EQ(adjustment->get_upper(), 200 * height);

  auto& far = static_cast<SurfaceRow&>(*binding.rowAt(150));
  // The label is 40 high: the row, a height more or two.
  far.label().set_size_request(-1, 40 + 2 * height);
  static_cast<SurfaceRow&>(*binding.rowAt(1)).label().set_size_request(-1, 40 + height);
  settle();
  EXPECT_EQ(box.rowArea(1)->get_height(), 2 * height) << "a row in sight took its new height";
  EXPECT_EQ(box.rowArea(2)->get_y(), 3 * height);

  adjustment->set_value(box.rowArea(150)->get_y());
  testing::runUntil([&] {
    settle();
    return far.get_mapped() && box.rowArea(150)->get_height() == 3 * height;
  });
  EXPECT_EQ(box.rowArea(151)->get_y(), box.rowArea(150)->get_y() + 3 * height);
  testing::runUntil([&] {
    settle();
    return adjustment->get_upper() == 203 * height;
  });
  EXPECT_EQ(adjustment->get_upper(), 203 * height) << "the list grew by the rows that grew";

  // A row hidden by itself, out of sight too, takes no room at once.
  binding.rowAt(199)->hide();
  binding.rowAt(3)->hide();
  settle();
  EXPECT_EQ(box.rowArea(3), std::nullopt);
  EXPECT_EQ(box.rowArea(4)->get_y(), 4 * height);
  EXPECT_EQ(adjustment->get_upper(), 201 * height);
  binding.rowAt(3)->show();
  settle();
  EXPECT_EQ(box.rowArea(4)->get_y(), 5 * height);
}

// The keys go through the rows as in a list box, into rows that were out of
// sight, which are scrolled to; Ctrl moves the focus alone.
TEST_F(ListBoxBindingTest, TheKeysMoveTheFocusThroughRowsOutOfSightAndScrollToThem) {
  fill(200);
  ListBoxBinding<Item> binding(box, model, surfaceRows());
  settle();
  testing::focusWindow(window);
  binding.rowAt(0)->grab_focus();
  ASSERT_EQ(window.get_focus(), binding.rowAt(0));
  ASSERT_FALSE(box.placed(30)) << "the rows reached are out of sight";

  for (int i = 0; i < 30; ++i) testing::pressKey(window, GDK_KEY_Down);
  EXPECT_EQ(window.get_focus(), binding.rowAt(30));
  EXPECT_TRUE(binding.rowAt(30)->get_mapped());
  EXPECT_EQ(binding.selectedId(), model.idAt(30)) << "the selection follows the keys";
  settle();
  EXPECT_TRUE(inSight(30)) << "scrolled to the focused row";

  struct Key {
    guint keyval;
    guint modifiers;
    std::size_t focused;
    std::size_t selected;
  };
  const Key keys[] = {
      {GDK_KEY_End, 0, 199, 199},
      {GDK_KEY_Up, GDK_CONTROL_MASK, 198, 199},
      {GDK_KEY_Home, 0, 0, 0},
      {GDK_KEY_Page_Down, 0, 0, 0},  // where the page ends: checked below
  };
  for (const auto& key : keys) {
    testing::pressKey(window, key.keyval, key.modifiers);
    settle();
    auto* focus = window.get_focus();
    ASSERT_NE(focus, nullptr);
    const auto index = *box.indexOf(*focus);
    if (key.keyval == GDK_KEY_Page_Down) {
      EXPECT_GT(index, 3u) << "a page down";
      EXPECT_EQ(binding.selectedId(), model.idAt(index));
    } else {
      EXPECT_EQ(index, key.focused) << gdk_keyval_name(key.keyval);
      EXPECT_EQ(binding.selectedId(), model.idAt(key.selected)) << gdk_keyval_name(key.keyval);
    }
    EXPECT_TRUE(inSight(index)) << gdk_keyval_name(key.keyval);
  }
  EXPECT_EQ(scroller.get_vadjustment()->get_value(), box.rowArea(0)->get_y());

  // Scrolled away with the mouse wheel, the focused row keeps the keyboard.
  scroller.get_vadjustment()->set_value(scroller.get_vadjustment()->get_upper());
  auto* focused = window.get_focus();
  settle();
  EXPECT_EQ(window.get_focus(), focused);
  testing::pressKey(window, GDK_KEY_Down);
  EXPECT_EQ(window.get_focus(), binding.rowAt(*box.indexOf(*focused) + 1));
}

// A search hides rows: they keep their rows, take no room, and the keys pass
// them by.
TEST_F(ListBoxBindingTest, HiddenRowsTakeNoRoomAndTheKeysPassThemBy) {
  fill(10);
  auto rows = surfaceRows();
  rows.shown = [](const Item& item) { return item.text.find("hidden") == std::string::npos; };
  ListBoxBinding<Item> binding(box, model, rows);
  model.update(1, [](Item& item) { item.text = "hidden 1"; });
  settle();
  EXPECT_EQ(box.rowArea(1), std::nullopt);
  EXPECT_EQ(box.rowArea(2)->get_y(), box.rowArea(0)->get_height());
  EXPECT_FALSE(binding.rowAt(1)->get_mapped());
  testing::focusWindow(window);
  binding.rowAt(0)->grab_focus();
  testing::pressKey(window, GDK_KEY_Down);
  EXPECT_EQ(window.get_focus(), binding.rowAt(2));

  model.update(1, [](Item& item) { item.text = "found again"; });
  settle();
  EXPECT_TRUE(binding.rowAt(1)->get_mapped());
  EXPECT_EQ(box.rowArea(2)->get_y(), 2 * box.rowArea(0)->get_height());
  EXPECT_EQ(binding.rowsCreated(), 10u);
}

// A click selects and activates the row under the pointer; a screen reader
// sees a list box of list items whose selection it can set.
TEST_F(ListBoxBindingTest, AClickAndAScreenReaderSelectAndActivateRows) {
  fill(50);
  ListBoxBinding<Item> binding(box, model, surfaceRows());
  std::vector<ItemId> activated;
  binding.signal_activated().connect([&](ItemId id) { activated.push_back(id); });
  settle();
  const auto area = *box.rowArea(2);
  click(area.get_x() + 10, area.get_y() + area.get_height() / 2);
  EXPECT_EQ(activated, (std::vector<ItemId>{model.idAt(2)}));
  EXPECT_EQ(binding.selectedId(), model.idAt(2));
  EXPECT_EQ(window.get_focus(), binding.rowAt(2));

  AtkObject* list = gtk_widget_get_accessible(GTK_WIDGET(box.gobj()));
  EXPECT_EQ(atk_object_get_role(list), ATK_ROLE_LIST_BOX);
  EXPECT_EQ(atk_object_get_n_accessible_children(list), 50);
  AtkObject* fourth = atk_object_ref_accessible_child(list, 3);
  EXPECT_EQ(atk_object_get_role(fourth), ATK_ROLE_LIST_ITEM);
  ASSERT_TRUE(ATK_IS_SELECTION(list));
  EXPECT_TRUE(atk_selection_is_child_selected(ATK_SELECTION(list), 2));
  EXPECT_TRUE(atk_selection_add_selection(ATK_SELECTION(list), 3));
  EXPECT_EQ(binding.selectedId(), model.idAt(3));
  EXPECT_EQ(atk_selection_get_selection_count(ATK_SELECTION(list)), 1);
  AtkObject* selected = atk_selection_ref_selection(ATK_SELECTION(list), 0);
  EXPECT_EQ(selected, fourth);
  g_object_unref(selected);
  g_object_unref(fourth);
  // Moved, the item is still the one selected, under its new index.
  model.move(3, 40);
  EXPECT_TRUE(atk_selection_is_child_selected(ATK_SELECTION(list), 40));
  EXPECT_TRUE(atk_selection_clear_selection(ATK_SELECTION(list)));
  EXPECT_EQ(binding.selectedId(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::app
