/*
 * Takes a chosen server through check, consent and sign-in, with one handler for the failures of
 * all these steps. The server's summary picks the path: OIDC, SSO, or the password page, which
 * gets the same client handed over. Progress is reported before navigation, because navigation may
 * destroy the page and the environment the flow refers to.
 */
#include "app/utils/sign_in_flows/connect_to_homeserver_flow.hpp"

#include <algorithm>
#include <utility>

#include "app/config/app_config.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/sign_in_flows/behind_loading.hpp"
#include "app/utils/sign_in_flows/oidc_login_flow.hpp"
#include "app/utils/sign_in_flows/sso_login_flow.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

namespace {

// The location of the password page beside the intro page (or the picker).
std::string loginLocation(const std::string& current) {
  // "/a/sign_in" becomes "/a/login", while "/a" becomes "/a/login" by appending alone.
  auto segments = matrix::Uri::parse(current).pathSegments();
  if (!segments.empty() && (segments.back() == "sign_in" || segments.back() == "sign_up")) segments.pop_back();
  segments.push_back("login");
  return "/" + matrix::Uri::makePath(segments);
}

}  // namespace

async::Future<void> connectToHomeserverFlow(PublicHomeserverData entry, const SignInEnvironment& environment,
                                            PageDialogs& dialogs, std::function<void(LoginProgress)> progress,
                                            bool signUp) {
  progress({.state = LoginProgress::State::waiting});
  // An entry without a name means the app's default homeserver.
  const auto server = entry.name.value_or(std::string(AppConfig::defaultHomeserver));
  const auto& l10n = *environment.l10n;
  std::exception_ptr failure;
  try {
    const auto homeserver = homeserverUriOf(server);
    auto client = co_await environment.state->getLoginClient();
    // The lambda holds its own copies of the client and the address, so the work does not lean on
    // this frame's locals.
    auto summary = co_await behindLoading<matrix::Client::HomeserverSummary>(
        dialogs, [client, homeserver] { return client->checkHomeserver(homeserver, true); });

    const bool sso = std::any_of(summary.loginFlows.begin(), summary.loginFlows.end(),
                                 [](const auto& flow) { return flow.type == "m.login.sso"; });
    const bool oidc = summary.authMetadata.has_value();
    // Consent is asked before anything that may open the browser: either web sign-in, or a
    // registration link on sign-up. A plain password server skips the question.
    if (sso || oidc || (signUp && entry.regLink)) {
      const auto consent = co_await dialogs.confirm({.title = l10n.appWantsToUseForLogin(server),
                                                     .message = std::string(l10n.appWantsToUseForLoginDescription()),
                                                     .okLabel = std::string(l10n.continueText())});
      // Leaves the last reported state at waiting.
      if (consent != OkCancelResult::ok) co_return;
    }

    // OIDC wins when a server offers both. With the setting off, a server with metadata falls to
    // SSO if it lists it, else to the password page.
    if (oidc && AppSettings::enableMatrixNativeOIDC.value()) {
      co_await oidcLoginFlow(client, environment, signUp);
    } else if (sso) {
      co_await ssoLoginFlow(client, environment, dialogs, signUp, summary.loginFlows);
    } else {
      if (signUp && entry.regLink) co_await environment.launchUrl(*entry.regLink);
      progress({.state = LoginProgress::State::done});
      // Going closes the page that holds this flow, its environment too:
      // nothing of it is touched after.
      const auto go = environment.go;
      go(loginLocation(environment.location()), client);
      co_return;
    }

    // The next sign-in offers the server this one used.
    co_await AppSettings::defaultHomeserver.setItem(server);
    progress({.state = LoginProgress::State::done});
    // Copied for the same reason as above: the callable must outlive the environment it came from.
    const auto go = environment.go;
    go("/backup", {});
  } catch (...) {
    failure = std::current_exception();
  }
  // Success and failure both arrive here; only a failure goes on to the log, the progress callback
  // and the snack bar.
  if (!failure) co_return;
  matrix::Logs::instance().w("Unable to login", matrix::describeException(failure));
  progress({.state = LoginProgress::State::error, .error = failure});
  environment.showSnackBar(toLocalizedString(failure, l10n, ExceptionContext::checkHomeserver));
}

}  // namespace tandrel::app
