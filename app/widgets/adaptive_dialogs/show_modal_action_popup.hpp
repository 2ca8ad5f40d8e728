/*
 * Builds one column of rows and gives it to presentDialog, whose closer ends the dialog with an
 * answer. Each action yields a row and a closure at the same index, and activating a row runs the
 * closure of its index, which closes with that action's value. The header and the cancel row sit
 * outside that list, so they don't shift its indexes.
 */
#pragma once

// A list of choices in a modal sheet: choosing a row answers its value; the
// cancel row (only with a cancel label) and dismissing answer nothing.

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/separator.h>

#include <optional>
#include <string>
#include <vector>

#include "app/widgets/dialog_presenter.hpp"

namespace tandrel::app {

template <class T>
struct AdaptiveModalAction {
  std::string label;
  T value;
  // A themed icon name.
  std::optional<std::string> icon;
  bool isDestructive = false;
};

template <class T>
struct ModalActionPopup {
  std::vector<AdaptiveModalAction<T>> actions;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> cancelLabel;
};

namespace detail {
// The sheet's window around `list`: at most 512 wide and the window's height
// less 32 high.
std::unique_ptr<Gtk::Window> makeActionSheet(Gtk::Widget& context, Gtk::Widget& list);
Gtk::Widget* actionSheetHeader(const std::optional<std::string>& title, const std::optional<std::string>& message);
Gtk::ListBoxRow* actionSheetRow(const std::string& label, const std::optional<std::string>& icon,
                                bool isDestructive);
}  // namespace detail

// The builder holds `popup` by reference and this is no coroutine, so the builder has to run
// before the function returns.
template <class T>
async::Future<std::optional<T>> showModalActionPopup(Gtk::Widget& context, ModalActionPopup<T> popup) {
  return presentDialog<T>(
      context,
      [&](DialogCloser<T> closer) {
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
        if (popup.title || popup.message) {
          column->pack_start(*detail::actionSheetHeader(popup.title, popup.message), false, false);
          column->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);
        }
        auto* list = Gtk::make_managed<Gtk::ListBox>();
        list->set_selection_mode(Gtk::SELECTION_NONE);
        // One closure per row, in row order: with three actions the last row has index 2 and runs
        // the third closure.
        std::vector<std::function<void()>> choose;
        for (auto& action : popup.actions) {
          list->append(*detail::actionSheetRow(action.label, action.icon, action.isDestructive));
          // The value is copied into the closure because `popup` is gone by the time a row is
          // chosen.
          choose.push_back([closer, value = action.value] { closer.close(value); });
        }
        column->pack_start(*list, false, false);
        if (popup.cancelLabel) {
          column->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);
          // A list of its own: as a row of `list` after three actions it would have index 3, which
          // `choose` does not have.
          auto* cancel = Gtk::make_managed<Gtk::ListBox>();
          cancel->set_selection_mode(Gtk::SELECTION_NONE);
          cancel->append(*detail::actionSheetRow(*popup.cancelLabel, std::nullopt, false));
          cancel->signal_row_activated().connect([closer](Gtk::ListBoxRow*) { closer.close(std::nullopt); });
          column->pack_start(*cancel, false, false);
        }
        // Connected after the loop, since the move empties `choose`.
        list->signal_row_activated().connect([choose = std::move(choose)](Gtk::ListBoxRow* row) {
          choose.at(static_cast<std::size_t>(row->get_index()))();
        });
        return detail::makeActionSheet(context, *column);
      });
}

}  // namespace tandrel::app
