#pragma once

// What message menus and bubbles do with an event's attachment.

#include <gtkmm/widget.h>

#include <memory>
#include <optional>
#include <string>

#include "app/utils/file_download.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

class PageDialogs;

struct LocalizedBody {
  // The size in the content's info as a text; nothing when it is no integer.
  static std::optional<std::string> sizeString(const matrix::Event& event);
  // Downloads the picture behind the loading dialog and puts it on the
  // clipboard: true, said in a snack bar, when it worked; false once the
  // dialog has shown why not.
  static async::Future<bool> copyImage(Gtk::Widget& context, matrix::Event event);
  // FileDownload::saveAll of the one event.
  static async::Future<void> saveFile(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                      matrix::Event event, FileDownload::SnackBar snackBar);
};

}  // namespace tandrel::app
