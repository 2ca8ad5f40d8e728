#pragma once

// The one dialog every interactive verification is driven through: accept
// or reject a request, wait for the partner, unlock secret storage to sign
// the partner, compare the seven emoji (or three numbers), and see the
// success or the failure. Over the window of `context`, a bottom sheet on a
// narrow window; Escape and a click away do nothing, since every state but
// the partner's last step has a button out.
//
//   auto verified = co_await KeyVerificationDialog::show(page, verification, client);
//   if (verified == true) ...  // only a success counts

#include <gtkmm/widget.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/key_verification/key_verification_controller.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

struct KeyVerificationDialog {
  // True when closed after a success, false after a failure or a
  // rejection, nothing when it ended otherwise (its opener went).
  static async::Future<std::optional<bool>> show(Gtk::Widget& context, std::shared_ptr<Verification> verification,
                                                 std::shared_ptr<matrix::Client> client);

  // The dialog's content over its controller, for a dialog or a screenshot,
  // in the context (catalogue, theme) of `context`.
  static Gtk::Widget* makeContent(Gtk::Widget& context, std::unique_ptr<KeyVerificationController> controller);

  // The desktop's languages, most preferred first, as "fr_CA".
  static std::vector<std::string> preferredLocales();
  // The app's emoji names by language.
  static async::Future<std::string> loadEmojiTable();
};

}  // namespace tandrel::app
