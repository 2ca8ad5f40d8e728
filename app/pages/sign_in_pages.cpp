/*
 * Ties the sign-in routes to the pages they show. Each registered builder makes a new page in the
 * context it is given and hands it navigation that goes through the app's router, so the pages
 * need not know the router themselves. Routes for a first account and for a further one share the
 * same builders.
 */
#include "app/pages/sign_in_pages.hpp"

#include <memory>
#include <utility>

#include "app/config/routes.hpp"
#include "app/pages/intro/intro_page.hpp"
#include "app/pages/login/login_page.hpp"
#include "app/pages/sign_in/sign_in_page.hpp"
#include "app/widgets/quorvel_chat_app.hpp"

namespace tandrel::app {

namespace {

// Both functions ask for the router when they are called, not when the page is made.
SignInNavigation routerNavigation() {
  return {.location = [] { return QuorvelChatApp::router().location(); },
          .go = [](std::string location, std::any extra) {
            QuorvelChatApp::router().go(std::move(location), std::move(extra));
          }};
}

}  // namespace

void registerSignInPages() {
  for (const auto page : {RoutePage::intro, RoutePage::addAccount}) {
    QuorvelChatApp::registerPage(page, [](const RouterState&, Gtk::Widget& context) {
      return std::make_shared<IntroPage>(context, routerNavigation());
    });
  }
  for (const auto& [page, signUp] : {std::pair{RoutePage::signIn, false}, std::pair{RoutePage::addAccountSignIn, false},
                                     std::pair{RoutePage::signUp, true}, std::pair{RoutePage::addAccountSignUp, true}}) {
    // signUp is captured by value because the builder is called after the loop variable is gone.
    QuorvelChatApp::registerPage(page, [signUp](const RouterState&, Gtk::Widget& context) {
      return std::make_shared<SignInPage>(context, routerNavigation(), signUp);
    });
  }
  for (const auto page : {RoutePage::login, RoutePage::addAccountLogin}) {
    QuorvelChatApp::registerPage(page, [](const RouterState& state, Gtk::Widget& context) {
      return std::make_shared<LoginPage>(context, routerNavigation(), AppRoutes::loginClientOf(state));
    });
  }
}

}  // namespace tandrel::app
