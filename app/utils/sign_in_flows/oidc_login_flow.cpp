/*
 * Runs a browser sign-in in a fixed order: register the app, open a session for that registration,
 * send the user to the session's address, then trade the returned code for a login. Each step
 * needs the result of the one before, and an exception from any of them leaves the flow at once.
 */
#include "app/utils/sign_in_flows/oidc_login_flow.hpp"

#include <stdexcept>
#include <utility>

#include "app/config/setting_keys.hpp"
#include "app/utils/sign_in_flows/web_authentication.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

matrix::OidcClientInformation oidcClientInformation() {
  matrix::OidcClientInformation information;
  information.clientName = AppSettings::applicationName.value();
  information.clientUri = matrix::Uri::parse(AppSettings::website.value());
  information.logoUri = matrix::Uri::parse(AppSettings::logoUrl.value());
  information.tosUri = matrix::Uri::parse(AppSettings::tos.value());
  information.policyUri = matrix::Uri::parse(AppSettings::privacyPolicy.value());
  // Comes after all addresses are filled in, since it checks them.
  information.checkRead();
  return information;
}

async::Future<void> oidcLoginFlow(std::shared_ptr<matrix::Client> client, const SignInEnvironment& environment,
                                  bool signUp) {
  matrix::Logs::instance().i("Starting Matrix Native OIDC Flow...");
  // A reference into the environment, used across every wait below, so the environment must
  // outlive the flow.
  const auto& redirect = environment.redirect.redirect;
  auto clientData = co_await client->registerOidcClient(oidcClientInformation(), {redirect});
  auto session = co_await client->initOidcLoginSession(std::move(clientData), redirect,
                                                       signUp ? std::optional<std::string>("create") : std::nullopt);

  // The session's state is also handed to the listener as the query value to expect.
  auto captured = matrix::Uri::parse(co_await environment.webAuthentication->authenticate(
      {.url = session.authorizationUri.toString(),
       .redirectUrl = redirect.toString(),
       .expectedQuery = {"state", session.state}}));
  // Parameters may come back in the fragment; a throwaway URI lets the query parser read them:
  // "#code=a&state=b" becomes "x:?code=a&state=b". The original query is then ignored.
  if (captured.hasFragment()) captured = matrix::Uri::parse("x:?" + captured.fragment());
  const auto code = captured.queryParameter("code");
  const auto state = captured.queryParameter("state");
  if (!code || !state) throw std::runtime_error("The sign-in came back without its code and state");
  co_await client->oidcLogin(*code, std::move(session), *state);
}

}  // namespace tandrel::app
