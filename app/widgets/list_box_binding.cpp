#include "app/widgets/list_box_binding.hpp"

#include <gtkmm/window.h>

#include <algorithm>

namespace tandrel::app::detail {

ListBoxRows::ListBoxRows(LazyListBox& box, ListOrder& order) : box_(box), order_(order) {
  connections_.push_back(box_.signal_rowSelected().connect([this](Gtk::ListBoxRow* row) { selected_.emit(idOf(row)); }));
  connections_.push_back(box_.signal_rowActivated().connect([this](Gtk::ListBoxRow& row) {
    if (auto id = idOf(&row)) activated_.emit(*id);
  }));
}

ListBoxRows::~ListBoxRows() {
  for (auto& connection : connections_) connection.disconnect();
}

std::optional<ItemId> ListBoxRows::idOf(Gtk::ListBoxRow* row) const {
  const auto index = row ? box_.indexOf(*row) : std::nullopt;
  if (!index || *index >= order_.size()) return std::nullopt;
  return order_.idAt(*index);
}

void ListBoxRows::insert(std::size_t index, Gtk::ListBoxRow& row) {
  row.show();
  box_.insert(row, index);
}

void ListBoxRows::remove(std::size_t index) {
  auto* row = box_.rowAt(index);
  auto* window = dynamic_cast<Gtk::Window*>(box_.get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  const bool focused = focus && (focus == row || focus->is_ancestor(*row));
  // As a bound list box does: the row and what it holds end here.
  gtk_widget_destroy(GTK_WIDGET(row->gobj()));
  // The keyboard stays in the list: on the row that took its place, else
  // the one before.
  if (focused && box_.size() > 0) box_.rowAt(std::min(index, box_.size() - 1))->grab_focus();
}

void ListBoxRows::move(std::size_t from, std::size_t to) {
  // The row stays where it is in the widget tree: it keeps its selection
  // and focus, and nothing is restyled.
  box_.move(from, to);
}

std::optional<ItemId> ListBoxRows::selected() const { return idOf(box_.selectedRow()); }

void ListBoxRows::select(std::optional<ItemId> id) {
  auto index = id ? order_.indexOf(*id) : std::nullopt;
  box_.selectRow(index && *index < box_.size() ? box_.rowAt(*index) : nullptr);
}

}  // namespace tandrel::app::detail
