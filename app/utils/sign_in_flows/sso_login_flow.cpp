/*
 * Runs one single sign-on login from start to finish as a coroutine. It makes a nonce, puts it in
 * the redirect address, lets the user choose among the providers the server lists, and builds the
 * server's sign-in address from those parts. The web authentication then waits for a redirect
 * carrying that same nonce, and the login token read from its query is exchanged through the
 * client's login. Each step needs the result of the one before, and an exception from any of them
 * ends the flow through the returned future.
 */
#include "app/utils/sign_in_flows/sso_login_flow.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/utils/platform_infos.hpp"
#include "app/utils/random_text.hpp"
#include "app/utils/sign_in_flows/web_authentication.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

namespace {

// The sign-in page of the server, for the chosen provider.
matrix::Uri ssoRedirectAddress(const matrix::Uri& homeserver, const std::optional<IdentityProvider>& provider,
                               const std::string& redirect, bool signUp) {
  // Starts from the homeserver's own parts, so whatever is not replaced here, such as scheme, host
  // and port, stays the server's. With a provider whose id is "a/b" the path ends in
  // "/redirect/a%2Fb", the escaping keeping the id one path segment; without a provider it ends in
  // "/redirect".
  auto parts = homeserver.parts();
  parts.path = "/_matrix/client/v3/login/sso/redirect";
  if (provider) parts.path += "/" + matrix::Uri::encodeComponent(provider->id);
  parts.query = matrix::Uri::makeQuery({{"redirectUrl", redirect}, {"action", signUp ? "register" : "login"}});
  parts.fragment.reset();
  return matrix::Uri::build(std::move(parts));
}

}  // namespace

async::Future<void> ssoLoginFlow(std::shared_ptr<matrix::Client> client, const SignInEnvironment& environment,
                                 PageDialogs& dialogs, bool signUp, std::vector<matrix::LoginFlow> loginFlows) {
  // Only the browser that was sent from here can bring this value back.
  const auto nonce = secureRandomText(32, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  auto redirectParts = environment.redirect.redirect.parts();
  redirectParts.query = matrix::Uri::makeQuery({{std::string(kRedirectNonce), nonce}});
  const auto redirect = matrix::Uri::build(std::move(redirectParts)).toString();
  matrix::Logs::instance().i("Starting legacy SSO Flow with redirect URL", environment.redirect.redirect.toString());

  // Stays unset when no SSO flow carries a provider list, and then no question is asked. Only the
  // first "m.login.sso" flow is looked at; a null list counts as absent, while any other value
  // that is not a list is an error.
  std::optional<std::vector<IdentityProvider>> providers;
  for (const auto& flow : loginFlows) {
    if (flow.type != "m.login.sso") continue;
    if (auto found = flow.additionalProperties.find("identity_providers");
        found != flow.additionalProperties.end() && !found->is_null()) {
      if (!found->is_array()) throw matrix::TypeError("\"identity_providers\" must be a list");
      providers.emplace();
      for (const auto& entry : *found) providers->push_back(matrix::record::read<IdentityProvider>(entry));
    }
    break;
  }

  std::optional<IdentityProvider> provider;
  if (providers) {
    ChoiceQuestion<IdentityProvider> question{.title = environment.l10n->logInTo(client->homeserver->host())};
    for (const auto& entry : *providers) question.choices.push_back({.label = entry.name, .value = entry});
    provider = co_await dialogs.choose(std::move(question));
  }

  const auto address = ssoRedirectAddress(*client->homeserver, provider, redirect, signUp);
  // The listener gets the redirect address without its query, since the nonce is handed over
  // separately as the pair that must match.
  const auto captured = matrix::Uri::parse(co_await environment.webAuthentication->authenticate(
      {.url = address.toString(),
       .redirectUrl = environment.redirect.redirect.toString(),
       .expectedQuery = {std::string(kRedirectNonce), nonce}}));

  const auto token = captured.queryParameter("loginToken");
  if (!token || token->empty()) throw std::runtime_error("The sign-in came back without a login token");
  matrix::ClientLoginArguments arguments;
  arguments.token = *token;
  co_await client->login("m.login.token", PlatformInfos::appDisplayName(), std::move(arguments));
}

}  // namespace tandrel::app
