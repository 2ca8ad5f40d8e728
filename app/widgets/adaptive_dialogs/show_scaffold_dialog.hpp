#pragma once

// Page-like content shown as a dialog: on wide windows in a centred box at
// most 480 by 720, 16 pixels from the window's edges, which a click away from
// it (Escape) closes without a result; on narrow windows as large as the
// window, so the content reads as a page.

#include <functional>
#include <optional>

#include "app/widgets/dialog_presenter.hpp"

namespace tandrel::app {

template <class R>
using DialogContentBuilder = std::function<Gtk::Widget*(DialogCloser<R>)>;

namespace detail {
enum class SheetKind { scaffold, bottomSheet };
// The window around `content` for the width of the window of `context`.
std::unique_ptr<Gtk::Window> makeAdaptiveWindow(Gtk::Widget& context, Gtk::Widget& content, SheetKind kind);
}  // namespace detail

template <class R>
async::Future<std::optional<R>> showScaffoldDialog(Gtk::Widget& context, DialogContentBuilder<R> builder) {
  return presentDialog<R>(context, [&](DialogCloser<R> closer) {
    return detail::makeAdaptiveWindow(context, *builder(closer), detail::SheetKind::scaffold);
  });
}

// Wide windows: a centred surface at most 480 by 720. Narrow ones: a sheet
// at most the smaller of the window's height less 32 and 600 high.
template <class R>
async::Future<std::optional<R>> showAdaptiveBottomSheet(Gtk::Widget& context, DialogContentBuilder<R> builder) {
  return presentDialog<R>(context, [&](DialogCloser<R> closer) {
    return detail::makeAdaptiveWindow(context, *builder(closer), detail::SheetKind::bottomSheet);
  });
}

}  // namespace tandrel::app
