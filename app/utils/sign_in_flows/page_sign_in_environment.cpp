/*
 * Fills a sign-in environment from a widget and a page. Lookups go through the widget at once,
 * while the callbacks hold the page by reference and touch it only when called, so the page may
 * still be under construction here but must outlive them.
 */
#include "app/utils/sign_in_flows/page_sign_in_environment.hpp"

#include <gtkmm/window.h>

#include "app/utils/link_opening.hpp"
#include "app/utils/sign_in_flows/web_authentication.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

SignInEnvironment pageSignInEnvironment(Gtk::Widget& context, PageView& page, SignInNavigation navigation) {
  SignInEnvironment environment;
  environment.state = MatrixState::sharedOf(context);
  environment.l10n = l10n::L10n::of(context);
  environment.location = std::move(navigation.location);
  environment.go = std::move(navigation.go);
  environment.showSnackBar = [&page](std::string text) { page.showSnackBar(text); };
  environment.launchUrl = [&page](std::string url) {
    // The returned future is ready at once, so awaiting it does not wait for the browser.
    openLink(page, url);
    return async::readyFuture();
  };
  environment.webAuthentication = std::make_shared<LoopbackWebAuthentication>(
      &LoopbackWebAuthentication::openWithDesktop, [&page] {
        // Without a root window there is nothing to raise, and the sign-in goes on.
        if (auto* window = engine::rootWindow(page)) window->present();
      });
  return environment;
}

}  // namespace tandrel::app
