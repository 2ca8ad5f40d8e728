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
// here by the model's own notices.) A move re-sorts that one row in place:
// taken out and put back, a row would be unrealized, restyled and mapped
// again, and every row after it restyled. The list box's sort function is
// the binding's. The binding lives no longer than the list box, which it
// owns the rows of: it is a member of the view.

#include <gtkmm/listbox.h>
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

#include "app/widgets/list_model.hpp"

namespace tandrel::app {

namespace detail {

// The rows of a list box in the order of a model.
class ListBoxRows {
 public:
  ListBoxRows(Gtk::ListBox& box, ListOrder& order);
  ~ListBoxRows();
  ListBoxRows(const ListBoxRows&) = delete;
  ListBoxRows& operator=(const ListBoxRows&) = delete;

  void insert(std::size_t index, Gtk::ListBoxRow& row);
  void remove(std::size_t index);
  void move(std::size_t from, std::size_t to);
  Gtk::ListBoxRow* at(std::size_t index) const { return index < rows_.size() ? rows_[index] : nullptr; }
  std::size_t size() const { return rows_.size(); }

  std::optional<ItemId> selected() const;
  void select(std::optional<ItemId> id);
  sigc::signal<void(std::optional<ItemId>)>& signal_selected() { return selected_; }
  sigc::signal<void(ItemId)>& signal_activated() { return activated_; }

 private:
  std::optional<ItemId> idOf(Gtk::ListBoxRow* row) const;
  // The places of the rows [from, to) after they shifted.
  void renumber(std::size_t from, std::size_t to);
  static int compare(GtkListBoxRow* a, GtkListBoxRow* b, void* link);

  // What the list box's sort function reaches: these rows while they last.
  // Shared, since either of the box and the rows may end first.
  struct Link {
    ListBoxRows* rows;
  };

  Gtk::ListBox& box_;
  ListOrder& order_;
  std::vector<Gtk::ListBoxRow*> rows_;
  // Each row's place, which the list box sorts by.
  std::unordered_map<const GtkListBoxRow*, std::size_t> places_;
  std::shared_ptr<Link> link_;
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
    // Made at once (the first screen); the others in idle steps. Every row
    // at once unless set.
    std::size_t atOnce = std::numeric_limits<std::size_t>::max();
    // The longest an idle step making the others takes.
    std::chrono::microseconds stepBudget{3000};
  };

  ListBoxBinding(Gtk::ListBox& box, ListModel<T>& model, Rows rows)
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
  void makeNext() {
    const auto index = placed_.size();
    placed_.insert(index, *make(model_.at(index)));
  }
  // The rows made stand for the first items of the model: a change past
  // them waits until the fill reaches it.
  void follow(const ListChange& change) {
    const std::size_t made = placed_.size();
    switch (change.kind) {
      case ListChange::Kind::inserted:
        // A list whose every row is made stays so.
        if (change.index < made || made + 1 == model_.size()) {
          placed_.insert(change.index, *make(model_.at(change.index)));
        }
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
          placed_.insert(change.to, *make(model_.at(change.to)));
        }
        break;
      case ListChange::Kind::changed:
        if (change.index < made) rows_.update(*placed_.at(change.index), model_.at(change.index));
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
