// A controller's list in a Gtk::ListBox on the test display: rows are made
// once per item and updated in place, a moved item keeps its row with its
// selection and focus, and a removed item's row ends.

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
  Gtk::ListBox box;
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
  EXPECT_TRUE(rowOfC->is_selected());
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
  EXPECT_TRUE(binding.rowAt(1)->is_selected());
  EXPECT_EQ(binding.selectedId(), model.idAt(1));
  binding.select(std::nullopt);
  EXPECT_EQ(box.get_selected_row(), nullptr);
}

// A move sorts the row to its new place: it is never taken out (unmapped,
// restyled and mapped again), and what it shows knows when it came into sight.
TEST_F(ListBoxBindingTest, AMovedRowStaysInTheListAndWhatItShowsSeesItCameIntoSight) {
  for (int i = 0; i < 60; ++i) model.append({std::to_string(i), "room " + std::to_string(i)});
  ListBoxBinding<Item> binding(box, model,
                               {.create = [](const Item& item) { return Gtk::make_managed<SurfaceRow>(item); },
                                .update = [](Gtk::ListBoxRow&, const Item&) {}});
  testing::pumpEventQueue();
  auto& bottom = static_cast<SurfaceRow&>(*binding.rowAt(59));
  auto& top = static_cast<SurfaceRow&>(*binding.rowAt(0));
  ASSERT_FALSE(bottom.watch().visible());
  ASSERT_TRUE(top.watch().visible());
  // The rows outlive the test's body: the count goes with them.
  auto unmapped = std::make_shared<int>(0);
  for (std::size_t i = 0; i < model.size(); ++i) {
    binding.rowAt(i)->signal_unmap().connect([unmapped] { ++*unmapped; });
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
  EXPECT_EQ(*unmapped, 0) << "a move took a row out of the list";
  EXPECT_EQ(binding.rowsCreated(), 60u);
}

}  // namespace
}  // namespace tandrel::app
