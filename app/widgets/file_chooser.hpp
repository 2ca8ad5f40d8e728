#pragma once

// The desktop's file chooser (through its portal where there is one), over
// the window of a widget. It answers through a future; dropping the future
// (the page closed) closes the chooser.

#include <gtkmm/widget.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/widgets/page_dialogs.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// The paths picked; none when cancelled.
async::Future<std::vector<std::filesystem::path>> showFileChooser(Gtk::Widget& context, FilePickQuestion question);
// The path chosen to save to; nothing when cancelled. The chooser asks
// before an existing file is replaced.
async::Future<std::optional<std::filesystem::path>> showSaveChooser(Gtk::Widget& context, SaveQuestion question);

}  // namespace tandrel::app
