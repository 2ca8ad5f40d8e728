#pragma once

// The about dialog: the app's logo, name and version, and "Check for
// update", which closes the dialog and runs the on-demand update check over
// the view that opened it.

#include <gtkmm/widget.h>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

class AppUpdater;

// Shows the dialog over `context`; ends when it closes. Nothing is shown
// when `context` is gone before the version is known. `updater`: the
// process's unless a test gives its own.
async::Future<void> showAbout(Gtk::Widget& context, AppUpdater* updater = nullptr);

}  // namespace tandrel::app
