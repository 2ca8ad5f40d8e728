// The controller's list without a display: every notice says exactly where
// the list changed, ids stay with their items, and a reconcile moves as few
// items as it can.

#include "app/widgets/list_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tandrel::app {
namespace {

// The defaulted equality compares both fields, so the tests can tell an item that kept its key but
// got a new text from one left as it was.
struct Row {
  std::string key;
  std::string text;
  bool operator==(const Row&) const = default;
};

using Kind = ListChange::Kind;

// Replays every notice on its own copy of the ids and checks, at each notice,
// that the copy equals the list: what a view that follows the notices shows.
class Mirror {
 public:
  // Ids already in the model are copied before connecting, because this mirror never got a notice
  // for them and its replay would start from a wrong list. The slot holds `this`, so the mirror
  // must stay at its address for as long as the model can emit.
  explicit Mirror(ListModel<Row>& model) : model_(model) {
    for (std::size_t i = 0; i < model.size(); ++i) ids_.push_back(model.idAt(i));
    model.signal_changed().connect([this](const ListChange& change) { apply(change); });
  }
  std::vector<ListChange> notices;
  int count(Kind kind) const {
    return static_cast<int>(std::count_if(notices.begin(), notices.end(),
                                          [&](const ListChange& c) { return c.kind == kind; }));
  }

 private:
  // The notice is recorded first, so the tests can count it even if the replay fails. A failing
  // ASSERT_EQ returns from this function alone: the test is marked failed but runs on, with the
  // copy as it then stands.
  void apply(const ListChange& change) {
    notices.push_back(change);
    auto at = [&](std::size_t i) { return ids_.begin() + static_cast<std::ptrdiff_t>(i); };
    switch (change.kind) {
      case Kind::inserted: ids_.insert(at(change.index), change.id); break;
      case Kind::removed:
        ASSERT_EQ(ids_.at(change.index), change.id);
        ids_.erase(at(change.index));
        break;
      case Kind::moved:
        ASSERT_EQ(ids_.at(change.index), change.id);
        // The target index counts positions after the item has been taken out. For a c b with a
        // move from 0 to 2, erasing a leaves c b, and inserting at 2 gives c b a.
        ids_.erase(at(change.index));
        ids_.insert(at(change.to), change.id);
        break;
      case Kind::changed: ASSERT_EQ(ids_.at(change.index), change.id); break;
    }
    // Comparing the whole list at each notice means the model must have made exactly the announced
    // changes by then. Making several changes first and announcing them afterwards would fail at
    // the first notice.
    std::vector<ItemId> actual;
    for (std::size_t i = 0; i < model_.size(); ++i) actual.push_back(model_.idAt(i));
    ASSERT_EQ(ids_, actual) << "after a notice of kind " << static_cast<int>(change.kind);
  }
  ListModel<Row>& model_;
  std::vector<ItemId> ids_;
};

std::vector<std::string> keys(const ListModel<Row>& model) {
  std::vector<std::string> out;
  for (const auto& row : model.items()) out.push_back(row.key);
  return out;
}

// Each character becomes one row and all rows share the text, so "aba" gives two rows with the
// same key.
std::vector<Row> rows(const std::string& keys, const std::string& text = "") {
  std::vector<Row> out;
  for (char k : keys) out.push_back({std::string(1, k), text});
  return out;
}

auto byKey = [](const Row& row) { return row.key; };

TEST(ListModelTest, EachChangeIsAnnouncedAtOnceWithItsPlaceAndItsItemsId) {
  ListModel<Row> model;
  Mirror mirror(model);
  const auto a = model.append({"a", "A"});
  const auto b = model.append({"b", "B"});
  const auto c = model.insert(1, {"c", "C"});  // a c b
  model.move(0, 2);                              // c b a
  model.update(1, [](Row& row) { row.text = "B2"; });
  model.remove(0);                               // b a
  model.set(1, {"a", "A2"});
  EXPECT_EQ(mirror.notices, (std::vector<ListChange>{
                                {Kind::inserted, 0, 0, a},
                                {Kind::inserted, 1, 1, b},
                                {Kind::inserted, 1, 1, c},
                                {Kind::moved, 0, 2, a},
                                {Kind::changed, 1, 1, b},
                                {Kind::removed, 0, 0, c},
                                {Kind::changed, 1, 1, a},
                            }));
  EXPECT_EQ(keys(model), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(model.find(a)->text, "A2");
  EXPECT_EQ(model.find(c), nullptr) << "a removed item is not found by its id";
  EXPECT_EQ(model.indexOf(b), 0u);
  const auto d = model.append({"d", ""});
  // c had the newest id and is already gone, so an id taken from the freed ones or derived from
  // the current size would fail here.
  EXPECT_GT(d, c) << "an id is never handed out twice";
  model.clear();
  // One removal came from the earlier call and three from clearing b, a and d: clearing announces
  // every item by itself instead of sending one notice for the whole list.
  EXPECT_EQ(mirror.count(Kind::removed), 4);
  EXPECT_EQ(model.size(), 0u);
}

TEST(ListModelTest, WrongIndexesAndChangesFromInsideANoticeAreRefused) {
  ListModel<Row> model;
  model.append({"a", ""});
  // With one item in the list, 2 lies beyond even the end position. The next three calls need an
  // existing item, so for them 1 is already out of range.
  EXPECT_THROW(model.insert(2, {"x", ""}), std::out_of_range);
  EXPECT_THROW(model.remove(1), std::out_of_range);
  EXPECT_THROW(model.move(0, 1), std::out_of_range);
  EXPECT_THROW(model.update(1, [](Row&) {}), std::out_of_range);

  bool refused = false;
  model.signal_changed().connect([&](const ListChange&) {
    // The exception is caught inside the slot so that it does not travel out through the outer
    // append, which must still complete.
    try {
      model.append({"inner", ""});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  model.append({"b", ""});
  EXPECT_TRUE(refused);
  EXPECT_EQ(keys(model), (std::vector<std::string>{"a", "b"}));
  // The flag is cleared so that the removal has to prove a refusal of its own.
  refused = false;
  model.remove(0);
  EXPECT_TRUE(refused) << "the guard holds again after the first notice";
}

// Each character of `before` and `after` is one key; the numbers are the notices expected of each
// kind.
struct ReconcileCase {
  const char* name;
  std::string before;
  std::string after;
  int moves;
  int inserts;
  int removes;
};

// Both ways of putting a list in order: from new values, or from keys alone.
enum class Arrange { reconcile, reorder };

void arrange(ListModel<Row>& model, const std::string& wantedKeys, Arrange how) {
  if (how == Arrange::reconcile) {
    model.reconcile(rows(wantedKeys), byKey);
    return;
  }
  std::vector<std::string> order;
  for (char k : wantedKeys) order.push_back(std::string(1, k));
  // New rows get the same empty text that the reconcile branch gives its rows, so both ways must
  // end with equal values and no changed notice.
  model.reorder(order, byKey, [](const std::string& key) { return Row{key, ""}; });
}

TEST(ListModelTest, ReconcileAndReorderKeepIdsAndMoveTheFewestItems) {
  // The expected moves are the kept items minus the longest run of them already in rising order.
  // For "aecdb" the old indexes are 0 4 2 3 1; a, c and d can stay, so 5 - 3 = 2 moves. For
  // "edcba" only one can stay, which leaves 4.
  const ReconcileCase cases[] = {
      {"same order", "abcde", "abcde", 0, 0, 0},
      {"one room rises to the top", "abcde", "dabce", 1, 0, 0},
      {"the first sinks to the end", "abcde", "bcdea", 1, 0, 0},
      {"two swap", "abcde", "aecdb", 2, 0, 0},
      {"reversed", "abcde", "edcba", 4, 0, 0},
      {"new and gone", "abcde", "axcyd", 0, 2, 2},
      {"everything new", "abc", "xyz", 0, 3, 3},
      {"into an empty list", "", "abc", 0, 3, 0},
      {"emptied", "abc", "", 0, 0, 3},
      {"new at the top of a moved run", "abcd", "xdcab", 2, 1, 0},
      {"second copy of a key is dropped", "abac", "cab", 1, 0, 1},
  };
  for (const auto how : {Arrange::reconcile, Arrange::reorder}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == Arrange::reorder ? " (reorder)" : " (reconcile)"));
      ListModel<Row> model;
      std::map<std::string, ItemId> idOf;
      for (auto& row : rows(c.before)) {
        const auto id = model.append(row);
        // On a repeated key emplace keeps the first id, so for "abac" the first a is the one
        // expected to survive and the second to be removed.
        idOf.emplace(row.key, id);
      }
      // Created after the list is filled, so that the appends above do not count among the
      // insertions.
      Mirror mirror(model);
      arrange(model, c.after, how);
      std::vector<std::string> wanted;
      for (char k : c.after) wanted.push_back(std::string(1, k));
      EXPECT_EQ(keys(model), wanted);
      EXPECT_EQ(mirror.count(Kind::moved), c.moves);
      EXPECT_EQ(mirror.count(Kind::inserted), c.inserts);
      EXPECT_EQ(mirror.count(Kind::removed), c.removes);
      EXPECT_EQ(mirror.count(Kind::changed), 0) << "equal values are not announced";
      for (std::size_t i = 0; i < model.size(); ++i) {
        auto known = idOf.find(model.at(i).key);
        if (known != idOf.end()) EXPECT_EQ(model.idAt(i), known->second) << "key " << known->first;
      }
    }
  }
}

TEST(ListModelTest, ReorderKeepsTheValuesItHoldsAndMakesOnlyNewKeys) {
  ListModel<Row> model;
  for (auto& row : rows("abcd", "held")) model.append(row);
  Mirror mirror(model);
  std::vector<std::string> made;
  // The callback must run for x alone; the text "made" on any other row would show that a held
  // value had been replaced.
  model.reorder({"d", "x", "b", "a"}, byKey, [&](const std::string& key) {
    made.push_back(key);
    return Row{key, "made"};
  });
  EXPECT_EQ(made, std::vector<std::string>{"x"});
  EXPECT_EQ(model.items(), (std::vector<Row>{{"d", "held"}, {"x", "made"}, {"b", "held"}, {"a", "held"}}));
  EXPECT_EQ(mirror.count(Kind::changed), 0);

  EXPECT_THROW(model.reorder({"a", "b", "a"}, byKey, [](const std::string& key) { return Row{key, ""}; }),
               std::invalid_argument);
  EXPECT_EQ(keys(model), (std::vector<std::string>{"d", "x", "b", "a"})) << "a refused order changes nothing";
}

// A long list where one item rises to the top: one notice, and the index
// of every item still right after it.
TEST(ListModelTest, OneItemRisingInALongListIsOneMove) {
  ListModel<Row> model;
  std::vector<std::string> order;
  for (int i = 0; i < 520; ++i) {
    order.push_back("!" + std::to_string(i));
    model.append({order.back(), ""});
  }
  const auto risingId = model.idAt(300);
  Mirror mirror(model);
  // This takes the item at 300 to the front and shifts items 0 to 299 down by one, leaving the
  // rest in place.
  std::rotate(order.begin(), order.begin() + 300, order.begin() + 301);
  model.reorder(order, byKey, [](const std::string& key) { return Row{key, ""}; });
  ASSERT_EQ(mirror.notices.size(), 1u);
  EXPECT_EQ(mirror.notices[0], (ListChange{Kind::moved, 300, 0, risingId}));
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(model.at(i).key, order[i]);
    // A single notice changes the index of 301 items, so looking up each id also catches positions
    // that were not refreshed for the shifted ones.
    ASSERT_EQ(model.indexOf(model.idAt(i)), i);
  }
}

TEST(ListModelTest, ReconcileAnnouncesOnlyTheValuesThatChanged) {
  ListModel<Row> model;
  for (auto& row : rows("abcd", "old")) model.append(row);
  Mirror mirror(model);
  auto wanted = rows("dbca", "old");
  wanted[0].text = "new";  // d moved and changed
  wanted[2].text = "new";  // c only changed
  model.reconcile(wanted, byKey);
  std::vector<std::size_t> changedAt;
  for (const auto& n : mirror.notices) {
    if (n.kind == Kind::changed) changedAt.push_back(n.index);
  }
  // The indexes are places in the wanted order: d began at 3 but is announced as changed at 0, and
  // c keeps 2. The a that moves without a new text is not announced as changed.
  EXPECT_EQ(changedAt, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(model.at(0), (Row{"d", "new"}));
  EXPECT_EQ(model.at(2), (Row{"c", "new"}));
}

TEST(ListModelTest, ReconcileRefusesTwoWantedItemsWithOneKeyAndLeavesTheListAlone) {
  ListModel<Row> model;
  for (auto& row : rows("ab")) model.append(row);
  Mirror mirror(model);
  EXPECT_THROW(model.reconcile(rows("aba"), byKey), std::invalid_argument);
  // No notice at all means the repeated key has to be found before the first step is applied.
  EXPECT_TRUE(mirror.notices.empty());
  EXPECT_EQ(keys(model), (std::vector<std::string>{"a", "b"}));
}

TEST(ListModelTest, RandomReconcilesEndInTheWantedOrderWithExactNotices) {
  // The fixed seed repeats the same rounds on every run with the same standard library, so a
  // failing round number can be reproduced.
  std::mt19937 random(20261219);
  ListModel<Row> model;
  Mirror mirror(model);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  for (int round = 0; round < 300; ++round) {
    std::string pool = alphabet;
    std::shuffle(pool.begin(), pool.end(), random);
    // Cutting a shuffled alphabet gives 0 to 19 distinct keys, which matters because a repeated
    // key would be refused. The shared text is one of three, so some rounds change values and
    // others do not.
    auto wanted = rows(pool.substr(0, random() % 20), std::to_string(random() % 3));
    std::size_t kept = 0;
    for (const auto& row : wanted) {
      const auto& held = model.items();
      kept += std::any_of(held.begin(), held.end(), [&](const Row& r) { return r.key == row.key; });
    }
    const auto before = mirror.notices.size();
    if (round % 2 == 0) {
      model.reconcile(wanted, byKey);
    } else {
      // Keys alone: the new ones made with the wanted values, the held ones
      // then set as the caller would.
      std::vector<std::string> order;
      for (const auto& row : wanted) order.push_back(row.key);
      model.reorder(order, byKey, [&](const std::string& key) {
        // The search always finds a row, since `order` was built from `wanted`.
        return *std::find_if(wanted.begin(), wanted.end(), [&](const Row& r) { return r.key == key; });
      });
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (model.at(i) != wanted[i]) model.set(i, wanted[i]);
      }
    }
    ASSERT_EQ(model.items(), wanted) << "round " << round;
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(model.indexOf(model.idAt(i)), i) << "round " << round;
    // The mirror collects notices over all rounds, so counting starts at the size noted before
    // this one.
    const auto moves = std::count_if(mirror.notices.begin() + static_cast<std::ptrdiff_t>(before),
                                     mirror.notices.end(), [](const ListChange& c) { return c.kind == Kind::moved; });
    // At least one kept item can always stay where it is, so five kept items allow at most four
    // moves. With none kept the bound is 1, which allows no move.
    ASSERT_LT(static_cast<std::size_t>(moves), std::max<std::size_t>(kept, 1)) << "round " << round;
  }
}

}  // namespace
}  // namespace tandrel::app
