#pragma once

// OIDC native sign-in: this app registers with the server's provider, the
// user signs in on the provider's page in the system browser, and the code
// of the redirect (its state checked) is exchanged for the session.

#include <memory>

#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

// The app as an OIDC client, from its settings. Fails when an address is not
// https or does not share the client address's host.
matrix::OidcClientInformation oidcClientInformation();

// Signs `client` (its homeserver set) in; fails with the error of any step.
async::Future<void> oidcLoginFlow(std::shared_ptr<matrix::Client> client, const SignInEnvironment& environment,
                                  bool signUp);

}  // namespace tandrel::app
