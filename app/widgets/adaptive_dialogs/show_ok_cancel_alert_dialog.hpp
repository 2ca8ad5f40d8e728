#pragma once

// A confirmation with OK and Cancel, and a notice with one button. Both answer
// `ok` or `cancel`, or nothing when dismissed without a button; a caller that
// wants a confirmation compares the answer with `ok`.

#include <gtkmm/widget.h>

#include <optional>
#include <string>

#include "app/widgets/adaptive_dialogs/ok_cancel_result.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

struct OkCancelAlertDialog {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
  std::optional<std::string> cancelLabel;
  bool isDestructive = false;
  bool useRootNavigator = true;
};

async::Future<std::optional<OkCancelResult>> showOkCancelAlertDialog(Gtk::Widget& context,
                                                                     OkCancelAlertDialog dialog);

struct OkAlertDialog {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
  bool useRootNavigator = true;
};

async::Future<std::optional<OkCancelResult>> showOkAlertDialog(Gtk::Widget& context, OkAlertDialog dialog);

}  // namespace tandrel::app
