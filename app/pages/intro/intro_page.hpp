#pragma once

// The intro page: the app's logo, name and welcome, and the two ways on
// ("Create new account", "Sign in"), in the login scaffold.

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>

#include "app/pages/intro/intro_page_presenter.hpp"
#include "app/utils/sign_in_flows/page_sign_in_environment.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class LoginScaffold;

class IntroPage : public Page<IntroPagePresenter> {
 public:
  IntroPage(Gtk::Widget& context, SignInNavigation navigation);

  void pageShown() override;
  void pageHidden() override;

 private:
  void update() override;

  LoginScaffold* scaffold_ = nullptr;
  Gtk::Label* description_ = nullptr;
};

// The app's logo, 128 by 128, for the sign-in pages.
Gtk::Widget* makeLoginLogo();

}  // namespace tandrel::app
