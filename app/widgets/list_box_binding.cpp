#include "app/widgets/list_box_binding.hpp"

#include <gtkmm/window.h>

#include <algorithm>

#include "app/widgets/future_loading_dialog.hpp"

namespace tandrel::app::detail {

ListBoxRows::ListBoxRows(Gtk::ListBox& box, ListOrder& order) : box_(box), order_(order) {
  connections_.push_back(box_.signal_row_selected().connect([this](Gtk::ListBoxRow* row) {
    if (!moving_) selected_.emit(idOf(row));
  }));
  connections_.push_back(box_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    if (auto id = idOf(row)) activated_.emit(*id);
  }));
}

ListBoxRows::~ListBoxRows() {
  for (auto& connection : connections_) connection.disconnect();
}

std::optional<ItemId> ListBoxRows::idOf(Gtk::ListBoxRow* row) const {
  if (!row) return std::nullopt;
  const int index = row->get_index();
  if (index < 0 || static_cast<std::size_t>(index) >= rows_.size() || rows_[index] != row) return std::nullopt;
  return order_.idAt(static_cast<std::size_t>(index));
}

void ListBoxRows::insert(std::size_t index, Gtk::ListBoxRow& row) {
  row.show();
  box_.insert(row, static_cast<int>(index));
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), &row);
}

void ListBoxRows::remove(std::size_t index) {
  auto* row = rows_.at(index);
  auto* window = dynamic_cast<Gtk::Window*>(box_.get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  const bool focused = focus && (focus == row || focus->is_ancestor(*row));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  // As a bound list box does: the row and what it holds end here.
  gtk_widget_destroy(GTK_WIDGET(row->gobj()));
  // The keyboard stays in the list: on the row that took its place, else
  // the one before.
  if (focused && !rows_.empty()) rows_[std::min(index, rows_.size() - 1)]->grab_focus();
}

void ListBoxRows::move(std::size_t from, std::size_t to) {
  auto* row = rows_.at(from);
  const bool selected = row->is_selected();
  // The focus inside the row, to give back once it is in its new place.
  auto* window = dynamic_cast<Gtk::Window*>(box_.get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  std::optional<WidgetHandle> focused;
  if (focus && (focus == row || focus->is_ancestor(*row))) focused.emplace(*focus);

  moving_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{moving_};
  row->reference();
  // A row taken out still says it is selected, and the list box would not
  // select it again.
  if (selected) box_.unselect_row(row);
  box_.remove(*row);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(from));
  box_.insert(*row, static_cast<int>(to));
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(to), row);
  row->unreference();
  if (selected) box_.select_row(*row);
  if (focused && focused->get()) focused->get()->grab_focus();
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
