/*
 * Places a text field in an alert window and answers its text through the closer. Pressing OK
 * reads the field, asks the validator and closes only when no error comes back; Cancel closes with
 * nothing.
 */
#include "app/widgets/adaptive_dialogs/show_text_input_dialog.hpp"

#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/dialog_presenter.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

async::Future<std::optional<std::string>> showTextInputDialog(Gtk::Widget& context, TextInputDialog dialog) {
  auto l10n = l10n::L10n::of(context);
  return presentDialog<std::string>(context, [&](DialogCloser<std::string> closer) {
    auto* field = Gtk::make_managed<DialogTextField>(DialogTextFieldOptions{
        .initialText = dialog.initialText.value_or(""),
        .hintText = dialog.hintText,
        .prefixText = dialog.prefixText,
        .suffixText = dialog.suffixText,
        .obscureText = dialog.obscureText,
        .minLines = dialog.minLines,
        .maxLines = dialog.maxLines,
        .keyboardType = dialog.keyboardType,
        .maxLength = dialog.maxLength});
    // The error stays until the next press of OK replaces it.
    auto onOk = [closer, field, validator = dialog.validator] {
      // Read anew at each press, so a corrected text is checked again.
      auto text = field->text();
      // Without a validator any text passes, also an empty one: the answer is then an empty
      // string, which differs from the nothing of Cancel.
      if (validator) {
        if (auto error = validator(text)) {
          field->setErrorText(error);
          return;
        }
      }
      closer.close(std::move(text));
    };
    auto window = makeAlertWindow(dialog.title, dialog.message, field,
                                  {{.label = dialog.cancelLabel.value_or(std::string(l10n->cancel())),
                                    .onPressed = [closer] { closer.close(std::nullopt); }},
                                   {.label = dialog.okLabel.value_or(std::string(l10n->ok())),
                                    .onPressed = onOk,
                                    .isDefault = true,
                                    .isDestructive = dialog.isDestructive}});
    window->set_resizable(true);
    // Only after makeAlertWindow has placed the field: a widget outside a window can't take the
    // focus.
    field->input().grab_focus();
    return window;
  });
}

}  // namespace tandrel::app
