#pragma once

// Answers the interactive-authentication requests of every account: a
// password stage with a password prompt, a dummy stage at once, any other
// stage (terms, e-mail, captcha, a server's own) on the server's web page in
// the browser, resumed once the user is back in the app. The account state
// hands over each client's requests (MatrixState::Handlers):
//
//   auto uia = std::make_shared<UiaRequestManager>(UiaRequestManager::Options{
//       .dialogs = [] { return std::make_shared<WidgetPageDialogs>(rootView); },
//       .l10n = catalogue,
//       .launchUrl = [](const std::string& url) { openInBrowser(url); }});
//   uia->install(handlers);
//
// Everything is answered for the account that asked: the prompt names it,
// the password goes with its user id to its own server, and the web page is
// its server's. Passwords are handed to the request and kept nowhere else.

#include <functional>
#include <memory>
#include <string>

#include "app/widgets/matrix_state.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
class UiaRequest;
}  // namespace matrix

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class PageDialogs;

class UiaRequestManager : public std::enable_shared_from_this<UiaRequestManager> {
 public:
  struct Options {
    // The dialogs of the root view; none while there is no window (the
    // request is then cancelled).
    std::function<std::shared_ptr<PageDialogs>()> dialogs;
    std::shared_ptr<const l10n::L10n> l10n;
    // Opens an address in the browser without waiting for it.
    std::function<void(const std::string& url)> launchUrl;
  };

  explicit UiaRequestManager(Options options);

  // Hands the account state its handler of interactive-auth requests.
  void install(MatrixState::Handlers& handlers);

  // Answers this publication of `client`'s request (or ignores it while the
  // request does not wait for the user). Never fails: its errors cancel the
  // request.
  async::Future<void> uiaRequestHandler(std::shared_ptr<matrix::Client> client,
                                        std::shared_ptr<matrix::UiaRequest> request);

  // The server's own web page for `stage`: "<homeserver>/_matrix/client/v3/
  // auth/<stage>/fallback/web?session=<session>", each part escaped.
  static std::string fallbackAddress(const std::string& homeserver, const std::string& stage,
                                     const std::string& session);

 private:
  async::Future<void> answer(std::shared_ptr<matrix::Client> client, std::shared_ptr<matrix::UiaRequest> request);

  Options options_;
};

// Completes at the next time the app becomes resumed (its window active
// again); dropping it stops waiting.
async::Future<void> nextResumed();

}  // namespace tandrel::app
