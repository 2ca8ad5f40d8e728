#include "app/widgets/list_box_binding.hpp"

#include <gtkmm/window.h>

#include <algorithm>
#include <limits>

namespace tandrel::app::detail {

ListBoxRows::ListBoxRows(Gtk::ListBox& box, ListOrder& order)
    : box_(box), order_(order), link_(std::make_shared<Link>(Link{this})) {
  gtk_list_box_set_sort_func(box_.gobj(), &ListBoxRows::compare, new std::shared_ptr<Link>(link_),
                             [](void* link) { delete static_cast<std::shared_ptr<Link>*>(link); });
  connections_.push_back(box_.signal_row_selected().connect([this](Gtk::ListBoxRow* row) {
    selected_.emit(idOf(row));
  }));
  connections_.push_back(box_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    if (auto id = idOf(row)) activated_.emit(*id);
  }));
}

ListBoxRows::~ListBoxRows() {
  for (auto& connection : connections_) connection.disconnect();
  link_->rows = nullptr;
}

int ListBoxRows::compare(GtkListBoxRow* a, GtkListBoxRow* b, void* link) {
  const auto* rows = (*static_cast<std::shared_ptr<Link>*>(link))->rows;
  if (!rows) return 0;
  const auto& places = rows->places_;
  const auto placeOf = [&](GtkListBoxRow* row) {
    const auto found = places.find(row);
    return found == places.end() ? std::numeric_limits<std::size_t>::max() : found->second;
  };
  const auto left = placeOf(a);
  const auto right = placeOf(b);
  return left < right ? -1 : left > right ? 1 : 0;
}

void ListBoxRows::renumber(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) places_.insert_or_assign(rows_[i]->gobj(), i);
}

std::optional<ItemId> ListBoxRows::idOf(Gtk::ListBoxRow* row) const {
  if (!row) return std::nullopt;
  const int index = row->get_index();
  if (index < 0 || static_cast<std::size_t>(index) >= rows_.size() || rows_[index] != row) return std::nullopt;
  return order_.idAt(static_cast<std::size_t>(index));
}

void ListBoxRows::insert(std::size_t index, Gtk::ListBoxRow& row) {
  row.show();
  // Its place first: the list box sorts it in.
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), &row);
  renumber(index, rows_.size());
  box_.insert(row, static_cast<int>(index));
}

void ListBoxRows::remove(std::size_t index) {
  auto* row = rows_.at(index);
  auto* window = dynamic_cast<Gtk::Window*>(box_.get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  const bool focused = focus && (focus == row || focus->is_ancestor(*row));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  places_.erase(row->gobj());
  renumber(index, rows_.size());
  // As a bound list box does: the row and what it holds end here.
  gtk_widget_destroy(GTK_WIDGET(row->gobj()));
  // The keyboard stays in the list: on the row that took its place, else
  // the one before.
  if (focused && !rows_.empty()) rows_[std::min(index, rows_.size() - 1)]->grab_focus();
}

void ListBoxRows::move(std::size_t from, std::size_t to) {
  auto* row = rows_.at(from);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(from));
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(to), row);
  renumber(std::min(from, to), std::max(from, to) + 1);
  // Sorted again where it stands: it keeps its selection and focus.
  row->changed();
}

std::optional<ItemId> ListBoxRows::selected() const { return idOf(box_.get_selected_row()); }

void ListBoxRows::select(std::optional<ItemId> id) {
  auto index = id ? order_.indexOf(*id) : std::nullopt;
  if (index && *index < rows_.size()) {
    box_.select_row(*rows_[*index]);
  } else {
    box_.unselect_all();
  }
}

}  // namespace tandrel::app::detail
