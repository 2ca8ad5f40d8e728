#pragma once

// The one way from the intro page or the server picker to a signed-in
// account: the sign-in client is pointed at the chosen server, which says
// how it signs people in. OIDC (when the server publishes its metadata and
// the setting allows it) and SSO run in the system browser after the user
// agrees; otherwise the password page opens for the same client.

#include <functional>

#include "app/pages/sign_in/public_homeserver_data.hpp"
#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

class PageDialogs;

// Connects to `entry`'s server (its name read by homeserverUriOf). Reports
// waiting first, then done or the error; a declined consent reports nothing
// further. Never fails: a failure is logged, reported and shown in a snack
// bar. Runs under its page's scope, so a closed page ends it silently; the
// page keeps `dialogs` and `environment` alive meanwhile.
async::Future<void> connectToHomeserverFlow(PublicHomeserverData entry, const SignInEnvironment& environment,
                                            PageDialogs& dialogs, std::function<void(LoginProgress)> progress,
                                            bool signUp);

}  // namespace tandrel::app
