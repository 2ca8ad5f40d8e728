#pragma once

// Sign-in through the homeserver's single sign-on page in the system
// browser, ended by a token login with the token the redirect brings back.
// The redirect address carries a fresh random nonce, and only a redirect
// with that nonce is taken.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "matrix/api/generated/model/login_flow.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

class PageDialogs;

// One entry of an SSO flow's "identity_providers".
struct IdentityProvider {
  std::string id;
  std::string name;
  std::optional<std::string> brand;
  std::optional<std::string> icon;

  static constexpr auto fields = matrix::record::fields(
      "IdentityProvider", matrix::record::required("id", &IdentityProvider::id),
      matrix::record::required("name", &IdentityProvider::name),
      matrix::record::optional("brand", &IdentityProvider::brand),
      matrix::record::optional("icon", &IdentityProvider::icon));
};

// The query parameter of the redirect that proves it is this sign-in's.
inline constexpr std::string_view kRedirectNonce = "nonce";

// Signs `client` (its homeserver set) in. Fails with the error of any step;
// a redirect without a login token, or with an empty one, is a failure.
async::Future<void> ssoLoginFlow(std::shared_ptr<matrix::Client> client, const SignInEnvironment& environment,
                                 PageDialogs& dialogs, bool signUp, std::vector<matrix::LoginFlow> loginFlows);

}  // namespace tandrel::app
