#pragma once

// The sign-in environment of a page on the screen: the account state and
// catalogue above it, its snack bar, links through the link opener, and
// browser sign-ins in the desktop's web browser that raise the app's window
// when they come back.

#include <any>
#include <functional>
#include <string>

#include "app/utils/sign_in_flows/sign_in_environment.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::app {

class PageView;

// How the page reaches the router.
struct SignInNavigation {
  std::function<std::string()> location;
  std::function<void(std::string location, std::any extra)> go;
};

// For `page`, made with `context` (it may not be constructed yet): the page
// owns what it is given and outlives every use of it.
SignInEnvironment pageSignInEnvironment(Gtk::Widget& context, PageView& page, SignInNavigation navigation);

}  // namespace tandrel::app
