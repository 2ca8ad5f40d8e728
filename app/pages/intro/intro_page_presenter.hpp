#pragma once

// The first page of a person without an account (and of another account
// being added), without GTK: its title and welcome text, and its two ways
// on, which open the server picker with the default server chosen.

#include <optional>
#include <string>

#include <sigc++/connection.h>

#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "app/widgets/page_controller.hpp"

namespace tandrel::app {

class IntroPagePresenter : public PageController {
 public:
  explicit IntroPagePresenter(SignInEnvironment environment);
  ~IntroPagePresenter() override;

  // "Add account" once any account is signed in, else the app's name.
  std::string title() const;
  // The welcome setting's text; none when it is empty.
  std::optional<std::string> welcomeText() const;

  // The picker, in sign-in or sign-up mode, beside this page.
  void signIn();
  void createNewAccount();
  // The privacy policy in the browser.
  void openPrivacyPolicy();

 private:
  void openPicker(const char* segment);

  SignInEnvironment environment_;
  sigc::connection clientsChanged_;
};

}  // namespace tandrel::app
