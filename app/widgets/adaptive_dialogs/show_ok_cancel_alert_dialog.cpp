/*
 * Both dialogs describe their buttons to makeAlertWindow inside a builder that presentDialog runs.
 * Each button holds a copy of the closer, and pressing it closes the dialog with that button's
 * result, which becomes the caller's answer.
 */
#include "app/widgets/adaptive_dialogs/show_ok_cancel_alert_dialog.hpp"

#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/dialog_presenter.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

async::Future<std::optional<OkCancelResult>> showOkCancelAlertDialog(Gtk::Widget& context,
                                                                     OkCancelAlertDialog dialog) {
  auto l10n = l10n::L10n::of(context);
  return presentDialog<OkCancelResult>(context, [&](DialogCloser<OkCancelResult> closer) {
    // The null argument is the input field, which a plain question lacks. Only a missing label
    // falls back to the catalogue; an empty one is used as it is.
    return makeAlertWindow(dialog.title, dialog.message, nullptr,
                           {{.label = dialog.cancelLabel.value_or(std::string(l10n->cancel())),
                             .onPressed = [closer] { closer.close(OkCancelResult::cancel); },
                             .name = "ok_cancel_alert_dialog_cancel_button"},
                            {.label = dialog.okLabel.value_or(std::string(l10n->ok())),
                             .onPressed = [closer] { closer.close(OkCancelResult::ok); },
                             .isDefault = true,
                             .isDestructive = dialog.isDestructive,
                             .name = "ok_cancel_alert_dialog_ok_button"}});
  });
}

// Shares the result type with the two-button dialog, but its one button can only give `ok`; the
// fallback label is the catalogue's word for close.
async::Future<std::optional<OkCancelResult>> showOkAlertDialog(Gtk::Widget& context, OkAlertDialog dialog) {
  auto l10n = l10n::L10n::of(context);
  return presentDialog<OkCancelResult>(context, [&](DialogCloser<OkCancelResult> closer) {
    return makeAlertWindow(dialog.title, dialog.message, nullptr,
                           {{.label = dialog.okLabel.value_or(std::string(l10n->close())),
                             .onPressed = [closer] { closer.close(OkCancelResult::ok); },
                             .isDefault = true}});
  });
}

}  // namespace tandrel::app
