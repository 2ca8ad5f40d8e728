#pragma once

// A list a controller owns and its view shows, without GTK. Every change is
// announced at once, exactly: where an item came in, went out, moved from
// and to, or changed in place. Each item has an id for as long as it is in
// the list, kept through moves and changes, so a view can keep one row per
// item and update it instead of building it again:
//
//   ListModel<RoomRow> rooms;
//   rooms.append({"!a", "Garden"});          // inserted at 0
//   rooms.update(0, [](RoomRow& r) { r.name = "Yard"; });   // changed at 0
//   rooms.reconcile(sortedRows, [](const RoomRow& r) { return r.roomId; });
//   rooms.reorder(sortedIds, [](const RoomRow& r) { return r.roomId; },
//                 [](const std::string& id) { return RoomRow{id}; });   // values kept
//
// A handler of a notice must not change the list it hears from: the notices
// after it would no longer say where things are.

#include <sigc++/signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tandrel::app {

// Never given to two items of one list.
using ItemId = std::uint64_t;

struct ListChange {
  enum class Kind { inserted, removed, moved, changed };
  Kind kind;
  // inserted, changed: where the item is; removed, moved: where it was.
  std::size_t index;
  // moved: where the item is after the move; otherwise equal to index.
  std::size_t to;
  ItemId id;
  bool operator==(const ListChange&) const = default;
};

namespace detail {

// The order of ids and the notices, whatever the items are.
class ListOrder {
 public:
  sigc::signal<void(const ListChange&)>& signal_changed() { return changed_; }

  std::size_t size() const { return ids_.size(); }
  ItemId idAt(std::size_t index) const { return ids_.at(index); }
  std::optional<std::size_t> indexOf(ItemId id) const;

 protected:
  ItemId insertId(std::size_t index);
  void eraseId(std::size_t index);
  void moveId(std::size_t from, std::size_t to);
  // The index follows the ids at [from, to) that shifted.
  void reindex(std::size_t from, std::size_t to);
  void checkIndex(std::size_t index, std::size_t limit) const;
  void announce(ListChange::Kind kind, std::size_t index, std::size_t to, ItemId id);
  // Throws when a handler of a notice changes the list.
  void checkNotAnnouncing() const;

  // Positions of the longest run of `values` (in order) that only increases.
  static std::vector<bool> longestIncreasing(const std::vector<std::size_t>& values);

 private:
  std::vector<ItemId> ids_;
  ItemId nextId_ = 1;
  // Kept up to date over short shifts; rebuilt on the first look-up after a
  // long one.
  mutable std::unordered_map<ItemId, std::size_t> index_;
  mutable bool indexStale_ = false;
  bool announcing_ = false;
  sigc::signal<void(const ListChange&)> changed_;
};

}  // namespace detail

template <class T>
class ListModel : public detail::ListOrder {
 public:
  ListModel() = default;
  ListModel(const ListModel&) = delete;
  ListModel& operator=(const ListModel&) = delete;

  const T& at(std::size_t index) const { return items_.at(index); }
  // None when no item of the list has this id.
  const T* find(ItemId id) const {
    auto index = indexOf(id);
    return index ? &items_[*index] : nullptr;
  }
  const std::vector<T>& items() const { return items_; }

  ItemId insert(std::size_t index, T value) {
    checkNotAnnouncing();
    checkIndex(index, items_.size() + 1);
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    const auto id = insertId(index);
    announce(ListChange::Kind::inserted, index, index, id);
    return id;
  }
  ItemId append(T value) { return insert(items_.size(), std::move(value)); }

  void remove(std::size_t index) {
    checkNotAnnouncing();
    checkIndex(index, items_.size());
    const auto id = idAt(index);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    eraseId(index);
    announce(ListChange::Kind::removed, index, index, id);
  }
  // From the end, one notice per item.
  void clear() {
    while (!items_.empty()) remove(items_.size() - 1);
  }

  // `to` is the item's index after the move.
  void move(std::size_t from, std::size_t to) {
    checkNotAnnouncing();
    checkIndex(from, items_.size());
    checkIndex(to, items_.size());
    if (from == to) return;
    // One shift of the items between, not an erase and an insert (two).
    const auto at = [&](std::size_t i) { return items_.begin() + static_cast<std::ptrdiff_t>(i); };
    T value = std::move(items_[from]);
    if (from > to) {
      std::move_backward(at(to), at(from), at(from + 1));
    } else {
      std::move(at(from + 1), at(to + 1), at(from));
    }
    items_[to] = std::move(value);
    const auto id = idAt(from);
    moveId(from, to);
    announce(ListChange::Kind::moved, from, to, id);
  }

  void set(std::size_t index, T value) {
    update(index, [&](T& item) { item = std::move(value); });
  }
  // Changes the item in place through `fn(T&)`, then announces it.
  template <class F>
  void update(std::size_t index, F&& fn) {
    checkNotAnnouncing();
    checkIndex(index, items_.size());
    std::forward<F>(fn)(items_[index]);
    announce(ListChange::Kind::changed, index, index, idAt(index));
  }

  // Makes the list equal `wanted`, keeping the id of every item whose key
  // (`key(item)`) it already holds: items whose key is gone are removed,
  // new keys inserted, and the fewest items moved; an item that stays is
  // announced as changed only when `equal` says its value differs. Keys in
  // `wanted` must be unique.
  template <class Key, class Equal = std::equal_to<T>>
  void reconcile(std::vector<T> wanted, Key key, Equal equal = {}) {
    using K = std::decay_t<std::invoke_result_t<Key&, const T&>>;
    std::vector<K> order;
    order.reserve(wanted.size());
    for (const auto& item : wanted) order.push_back(key(item));
    std::vector<bool> inserted(wanted.size());
    arrange(order, key, [&](std::size_t i) {
      inserted[i] = true;
      return std::move(wanted[i]);
    });
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!inserted[i] && !equal(items_[i], wanted[i])) set(i, std::move(wanted[i]));
    }
  }

  // Puts the items in the order of `keys`, keeping the values it holds: an
  // item whose key is not among them is removed, a key it does not hold
  // gets the item `make(key)`, and the fewest items are moved; no value is
  // announced as changed. Keys must be unique. The runs that already stand
  // in order at both ends cost a comparison each: one item risen to the top
  // is one move.
  template <class Key, class Make>
  void reorder(const std::vector<std::decay_t<std::invoke_result_t<Key&, const T&>>>& keys, Key key,
               Make make) {
    arrange(keys, key, [&](std::size_t i) { return make(keys[i]); });
  }

 private:
  // The items [lo, end) and the keys there differ by one item taken from one
  // end of the run to the other (a room risen to the top, one sunk): its move.
  template <class K, class Key>
  bool moveOne(const std::vector<K>& keys, Key& key, std::size_t lo, std::size_t end) {
    const auto shiftedBy = [&](std::size_t heldFrom, std::size_t wantedFrom) {
      for (std::size_t i = 0; i + 1 < end - lo; ++i) {
        if (!(key(items_[heldFrom + i]) == keys[wantedFrom + i])) return false;
      }
      return true;
    };
    if (key(items_[end - 1]) == keys[lo] && shiftedBy(lo, lo + 1)) {
      move(end - 1, lo);
      return true;
    }
    if (key(items_[lo]) == keys[end - 1] && shiftedBy(lo + 1, lo)) {
      move(lo, end - 1);
      return true;
    }
    return false;
  }

  template <class K, class Key, class MakeAt>
  void arrange(const std::vector<K>& keys, Key& key, MakeAt&& makeAt) {
    checkNotAnnouncing();
    // Only what lies between the runs that already match at both ends.
    const std::size_t common = std::min(items_.size(), keys.size());
    std::size_t lo = 0;
    while (lo < common && key(items_[lo]) == keys[lo]) ++lo;
    std::size_t tail = 0;
    while (tail < common - lo && key(items_[items_.size() - 1 - tail]) == keys[keys.size() - 1 - tail]) ++tail;
    const std::size_t wantedEnd = keys.size() - tail;
    // The keys held, as they stand or with one of them moved, are as
    // unique as the items' keys: checked when those came.
    if (lo == wantedEnd && items_.size() == keys.size()) return;
    if (items_.size() == keys.size() && moveOne(keys, key, lo, wantedEnd)) return;
    {
      // The keys themselves, not copies of them.
      const auto hash = [](const K* k) { return std::hash<K>{}(*k); };
      const auto same = [](const K* a, const K* b) { return *a == *b; };
      std::unordered_set<const K*, decltype(hash), decltype(same)> unique(keys.size(), hash, same);
      for (const auto& k : keys) {
        if (!unique.insert(&k).second) throw std::invalid_argument("Two items of a list have the same key");
      }
    }

    std::unordered_map<K, std::size_t> wantedAt;
    for (std::size_t i = lo; i < wantedEnd; ++i) wantedAt.emplace(keys[i], i);
    // Gone, and second copies of one key (also of a key of the matching runs).
    std::unordered_map<K, ItemId> held;
    const std::size_t heldEnd = items_.size() - tail;
    std::vector<bool> keep(heldEnd - lo);
    for (std::size_t i = lo; i < heldEnd; ++i) {
      auto k = key(items_[i]);
      keep[i - lo] = wantedAt.contains(k) && held.emplace(std::move(k), idAt(i)).second;
    }
    for (std::size_t i = heldEnd; i-- > lo;) {
      if (!keep[i - lo]) remove(i);
    }
    // The longest run already in the wanted order stays; each other item
    // is placed right after the item the wanted order puts before it.
    const std::size_t middleEnd = items_.size() - tail;
    std::vector<std::size_t> targets;
    targets.reserve(middleEnd - lo);
    for (std::size_t i = lo; i < middleEnd; ++i) targets.push_back(wantedAt.at(key(items_[i])));
    const auto stays = longestIncreasing(targets);
    std::unordered_map<ItemId, bool> staying;
    for (std::size_t i = lo; i < middleEnd; ++i) staying.emplace(idAt(i), stays[i - lo]);
    std::optional<ItemId> before;
    for (std::size_t i = lo; i < wantedEnd; ++i) {
      auto found = held.find(keys[i]);
      const std::size_t after = before ? *indexOf(*before) + 1 : lo;
      if (found == held.end()) {
        before = insert(after, makeAt(i));
        continue;
      }
      const ItemId id = found->second;
      before = id;
      if (staying.at(id)) continue;
      const std::size_t from = *indexOf(id);
      move(from, from < after ? after - 1 : after);
    }
  }

  std::vector<T> items_;
};

}  // namespace tandrel::app
