#pragma once

// The profile dialog of a user: avatar, name, user id (copied with a
// click), presence, status message, block, report, share, and the direct
// message. Shown with showScaffoldDialog; a click away closes it.

#include <gtkmm/widget.h>

#include <memory>

#include "app/widgets/adaptive_dialogs/user_dialog_controller.hpp"
#include "app/widgets/dialog_presenter.hpp"

namespace tandrel::app {

// The dialog's content over its controller, for a dialog or a screenshot.
Gtk::Widget* makeUserDialogContent(std::unique_ptr<UserDialogController> controller);

struct UserDialog {
  // Completes when the dialog closes.
  static async::Future<void> show(Gtk::Widget& context, std::shared_ptr<matrix::Client> client,
                                  matrix::Profile profile, UserDialogController::Hooks hooks = {});
};

}  // namespace tandrel::app
