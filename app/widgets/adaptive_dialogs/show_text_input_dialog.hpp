#pragma once

// A prompt for one line (or several lines) of text. OK hands the text, exactly
// as typed, to the validator; a refusal is shown under the field and the
// prompt stays open. Cancel and dismissing give nothing.

#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "app/widgets/adaptive_dialogs/dialog_text_field.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

struct TextInputDialog {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
  std::optional<std::string> cancelLabel;
  std::optional<std::string> hintText;
  std::optional<std::string> initialText;
  std::optional<std::string> prefixText;
  std::optional<std::string> suffixText;
  std::optional<int> minLines;
  std::optional<int> maxLines;
  std::optional<int> maxLength;
  std::optional<KeyboardType> keyboardType;
  bool obscureText = false;
  bool isDestructive = false;
  // The error text for a text it refuses, nothing for one it accepts.
  std::function<std::optional<std::string>(const std::string&)> validator;
  bool useRootNavigator = true;
};

async::Future<std::optional<std::string>> showTextInputDialog(Gtk::Widget& context, TextInputDialog dialog);

}  // namespace tandrel::app
