/*
 * Works out the title, welcome text and next location of the first sign-in page from the client
 * list, the settings and the current location. It stores no text: a change of the client list only
 * calls notifyChanged(), and listeners ask again.
 */
#include "app/pages/intro/intro_page_presenter.hpp"

#include <algorithm>
#include <utility>

#include "app/config/setting_keys.hpp"
#include "app/widgets/matrix_state.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

IntroPagePresenter::IntroPagePresenter(SignInEnvironment environment) : environment_(std::move(environment)) {
  clientsChanged_ = environment_.state->signal_clientListChanged().connect([this] { notifyChanged(); });
}

// The handler captures this but hangs on a signal of the environment's state, so it is cut before
// the presenter goes.
IntroPagePresenter::~IntroPagePresenter() { clientsChanged_.disconnect(); }

std::string IntroPagePresenter::title() const {
  const auto& clients = environment_.state->clients();
  if (std::any_of(clients.begin(), clients.end(), [](const auto& client) { return client->isLogged(); })) {
    return std::string(environment_.l10n->addAccount());
  }
  return AppSettings::applicationName.value();
}

std::optional<std::string> IntroPagePresenter::welcomeText() const {
  auto text = AppSettings::welcomeText.value();
  if (text.empty()) return std::nullopt;
  return text;
}

void IntroPagePresenter::signIn() { openPicker("sign_in"); }

void IntroPagePresenter::createNewAccount() { openPicker("sign_up"); }

void IntroPagePresenter::openPrivacyPolicy() {
  spawn([this] { return environment_.launchUrl(AppSettings::privacyPolicy.value()); });
}

void IntroPagePresenter::openPicker(const char* segment) {
  // With the path "/home" this goes to "/home/sign_in"; the path "/" already ends in a slash and
  // gives "/sign_in".
  auto location = matrix::Uri::parse(environment_.location()).path();
  if (!location.ends_with('/')) location += '/';
  environment_.go(location + segment, {});
}

}  // namespace tandrel::app
