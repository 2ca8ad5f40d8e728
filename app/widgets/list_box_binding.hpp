#pragma once

// Shows a controller's ListModel in a Gtk::ListBox: one row per item, made
// once when the item comes in and updated in place when it changes:
//
//   ListBoxBinding<RoomRow> binding(*list, controller().rooms(), {
//       .create = [](const RoomRow& r) { return Gtk::make_managed<ChatListRow>(r); },
//       .update = [](Gtk::ListBoxRow& row, const RoomRow& r) {
//         static_cast<ChatListRow&>(row).set(r);
//       }});
//
// A long list can have the rows of its first screen made at once and the
// rest in idle steps of a few milliseconds each (Rows::atOnce), so it shows
// its first frame without waiting for rows far below it; until then the
// rows made stand for the first items of the model, and what happens
// further down waits for them.
//
// A moved item keeps its row, and with it its selection and keyboard focus.
// (A list box bound to a Gio::ListModel hears a move as a removal and an
// insertion and builds the row anew, losing both; so the rows are placed
// here by the model's own notices.) The rows live in a LazyListBox, which
// lays out only those in sight: a move costs the rows on screen, not every
// row it passed. The binding lives no longer than the list, which it owns
// the rows of: it is a member of the view.

#include <gtkmm/listboxrow.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/widgets/lazy_list_box.hpp"
#include "app/widgets/list_model.hpp"

namespace tandrel::app {

namespace detail {

// The rows of a list in the order of a model.
class ListBoxRows {
 public:
  ListBoxRows(LazyListBox& box, ListOrder& order);
  ~ListBoxRows();
  ListBoxRows(const ListBoxRows&) = delete;
  ListBoxRows& operator=(const ListBoxRows&) = delete;

  void insert(std::size_t index, Gtk::ListBoxRow& row);
  void remove(std::size_t index);
  void move(std::size_t from, std::size_t to);
  Gtk::ListBoxRow* at(std::size_t index) const { return box_.rowAt(index); }
  std::size_t size() const { return box_.size(); }
  LazyListBox& box() { return box_; }

  std::optional<ItemId> selected() const;
  void select(std::optional<ItemId> id);
  sigc::signal<void(std::optional<ItemId>)>& signal_selected() { return selected_; }
  sigc::signal<void(ItemId)>& signal_activated() { return activated_; }

 private:
  std::optional<ItemId> idOf(Gtk::ListBoxRow* row) const;

  LazyListBox& box_;
  ListOrder& order_;
  std::vector<sigc::connection> connections_;
  sigc::signal<void(std::optional<ItemId>)> selected_;
  sigc::signal<void(ItemId)> activated_;
};

}  // namespace detail

template <class T>
class ListBoxBinding {
 public:
  struct Rows {
    // The row of a new item, made with Gtk::make_managed.
    std::function<Gtk::ListBoxRow*(const T&)> create;
    // Sets an existing row from its item's new value.
    std::function<void(Gtk::ListBoxRow&, const T&)> update;
    // Whether the item's row is shown (a search hides what does not match,
    // keeping the row); every row unless set.
    std::function<bool(const T&)> shown;
    // Made at once (the first screen); the others in idle steps. Every row
    // at once unless set.
    std::size_t atOnce = std::numeric_limits<std::size_t>::max();
    // The longest an idle step making the others takes.
    std::chrono::microseconds stepBudget{3000};
  };

  ListBoxBinding(LazyListBox& box, ListModel<T>& model, Rows rows)
      : model_(model), rows_(std::move(rows)), placed_(box, model) {
    while (placed_.size() < std::min(model.size(), rows_.atOnce)) makeNext();
    connection_ = model.signal_changed().connect([this](const ListChange& change) { follow(change); });
    scheduleFill();
  }
  ~ListBoxBinding() {
    connection_.disconnect();
    if (fillSource_ != 0) g_source_remove(fillSource_);
  }
  ListBoxBinding(const ListBoxBinding&) = delete;
  ListBoxBinding& operator=(const ListBoxBinding&) = delete;

  // The row of the item at `index` of the model, none past the end (or
  // while it is not made yet).
  Gtk::ListBoxRow* rowAt(std::size_t index) const { return placed_.at(index); }
  // How many rows were made since the binding began: one per item that came in.
  std::size_t rowsCreated() const { return created_; }
  // Every item has its row.
  bool complete() const { return placed_.size() == model_.size(); }

  std::optional<ItemId> selectedId() const { return placed_.selected(); }
  // Selects the item's row (none: clears the selection).
  void select(std::optional<ItemId> id) { placed_.select(id); }
  // A different item selected (none: no selection any more); not emitted
  // when a moved item keeps its selection.
  sigc::signal<void(std::optional<ItemId>)>& signal_selected() { return placed_.signal_selected(); }
  // The item's row activated (Enter, Space, a click).
  sigc::signal<void(ItemId)>& signal_activated() { return placed_.signal_activated(); }

 private:
  Gtk::ListBoxRow* make(const T& item) {
    ++created_;
    return rows_.create(item);
  }
  void makeNext() { place(placed_.size()); }
  void place(std::size_t index) {
    const T& item = model_.at(index);
    placed_.insert(index, *make(item));
    if (rows_.shown) placed_.box().setShown(index, rows_.shown(item));
  }
  // The rows made stand for the first items of the model: a change past
  // them waits until the fill reaches it.
  void follow(const ListChange& change) {
    const std::size_t made = placed_.size();
    switch (change.kind) {
      case ListChange::Kind::inserted:
        // A list whose every row is made stays so.
        if (change.index < made || made + 1 == model_.size()) place(change.index);
        break;
      case ListChange::Kind::removed:
        if (change.index < made) placed_.remove(change.index);
        break;
      case ListChange::Kind::moved:
        if (change.index < made && change.to < made) {
          placed_.move(change.index, change.to);
        } else if (change.index < made) {
          // Out of the rows made: made again when the fill gets there.
          placed_.remove(change.index);
        } else if (change.to < made) {
          place(change.to);
        }
        break;
      case ListChange::Kind::changed:
        if (change.index < made) {
          const T& item = model_.at(change.index);
          rows_.update(*placed_.at(change.index), item);
          if (rows_.shown) placed_.box().setShown(change.index, rows_.shown(item));
        }
        break;
    }
    scheduleFill();
  }
  void scheduleFill() {
    if (complete() || fillSource_ != 0) return;
    // Below the priority of redraws: frames come between the steps.
    fillSource_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &ListBoxBinding::fill, this, nullptr);
  }
  static int fill(void* self) {
    auto* binding = static_cast<ListBoxBinding*>(self);
    const auto start = g_get_monotonic_time();
    while (!binding->complete() && g_get_monotonic_time() - start < binding->rows_.stepBudget.count()) {
      binding->makeNext();
    }
    if (binding->complete()) {
      binding->fillSource_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  ListModel<T>& model_;
  Rows rows_;
  detail::ListBoxRows placed_;
  std::size_t created_ = 0;
  unsigned fillSource_ = 0;
  sigc::connection connection_;
};

}  // namespace tandrel::app
