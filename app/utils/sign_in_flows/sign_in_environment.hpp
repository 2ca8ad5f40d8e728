#pragma once

// What the sign-in flows need of the page that starts them, without GTK:
// the account state, the catalogue, the router, the snack bar, the URL
// launcher and the browser sign-in. The page's view fills it in; a test
// gives its own.

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class MatrixState;
class WebAuthentication;

// Where the browser is sent back to, and where that is listened for.
struct RedirectUrls {
  matrix::Uri redirect;  // "http://localhost:3001/login"
  matrix::Uri callback;  // "http://localhost:3001"
};

// The loopback redirect of every browser sign-in.
RedirectUrls calcRedirectUrl();

// The address of a server the user named: a URI with its scheme as it
// stands, a bare host (with or without a port) as https with an empty path.
matrix::Uri homeserverUriOf(const std::string& name);

struct SignInEnvironment {
  std::shared_ptr<MatrixState> state;
  std::shared_ptr<const l10n::L10n> l10n;
  // The router's location, and a navigation there with the route's extra object.
  std::function<std::string()> location;
  std::function<void(std::string location, std::any extra)> go;
  std::function<void(std::string text)> showSnackBar;
  // The system's URL launcher.
  std::function<async::Future<void>(std::string url)> launchUrl;
  std::shared_ptr<WebAuthentication> webAuthentication;
  RedirectUrls redirect = calcRedirectUrl();
};

// A flow's progress as its caller sees it.
struct LoginProgress {
  enum class State { waiting, done, error };
  State state = State::waiting;
  std::exception_ptr error;

  bool isWaiting() const { return state == State::waiting; }
};

}  // namespace tandrel::app
