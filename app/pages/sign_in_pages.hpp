#pragma once

// The sign-in pages in the root view's routes: the intro page on "/home" and
// "/rooms/settings/addaccount", the picker on their "sign_in" and "sign_up",
// the password page on their "login" for the client the route carries.

namespace tandrel::app {

// Before the root view is made.
void registerSignInPages();

}  // namespace tandrel::app
