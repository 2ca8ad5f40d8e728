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
  void checkIndex(std::size_t index, std::size_t limit) const;
  void announce(ListChange::Kind kind, std::size_t index, std::size_t to, ItemId id);
  // Throws when a handler of a notice changes the list.
  void checkNotAnnouncing() const;

  // Positions of the longest run of `values` (in order) that only increases.
  static std::vector<bool> longestIncreasing(const std::vector<std::size_t>& values);

 private:
  std::vector<ItemId> ids_;
  ItemId nextId_ = 1;
  // Rebuilt on the first look-up after the order changed.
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
    T value = std::move(items_[from]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from));
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(to), std::move(value));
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
    checkNotAnnouncing();
    using K = std::decay_t<std::invoke_result_t<Key&, const T&>>;
    std::unordered_map<K, std::size_t> wantedAt;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!wantedAt.emplace(key(wanted[i]), i).second) {
        throw std::invalid_argument("Two items of a list have the same key");
      }
    }
    // Gone, and second copies of one key.
    std::unordered_map<K, ItemId> held;
    std::vector<bool> keep(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      auto k = key(items_[i]);
      keep[i] = wantedAt.contains(k) && held.emplace(std::move(k), idAt(i)).second;
    }
    for (std::size_t i = items_.size(); i-- > 0;) {
      if (!keep[i]) remove(i);
    }
    // The longest run already in the wanted order stays; each other item
    // is placed right after the item the wanted order puts before it.
    std::vector<std::size_t> targets;
    targets.reserve(items_.size());
    for (const auto& item : items_) targets.push_back(wantedAt.at(key(item)));
    const auto stays = longestIncreasing(targets);
    std::unordered_map<ItemId, bool> staying;
    for (std::size_t i = 0; i < items_.size(); ++i) staying.emplace(idAt(i), stays[i]);
    std::optional<ItemId> before;
    std::vector<bool> inserted(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto found = held.find(key(wanted[i]));
      const std::size_t after = before ? *indexOf(*before) + 1 : 0;
      if (found == held.end()) {
        before = insert(after, std::move(wanted[i]));
        inserted[i] = true;
        continue;
      }
      const ItemId id = found->second;
      before = id;
      if (staying.at(id)) continue;
      const std::size_t from = *indexOf(id);
      move(from, from < after ? after - 1 : after);
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!inserted[i] && !equal(items_[i], wanted[i])) set(i, std::move(wanted[i]));
    }
  }

 private:
  std::vector<T> items_;
};

}  // namespace tandrel::app
