#pragma once

// The password page: the identifier and the password, the sign-in button
// and the password reset, in the login scaffold. What is typed stays in the
// fields: a redraw sets a field only when the controller holds another text.

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/stack.h>

#include <memory>

#include "app/pages/login/login_controller.hpp"
#include "app/utils/sign_in_flows/page_sign_in_environment.hpp"
#include "app/widgets/page.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

class LoginScaffold;
class RevealButton;

class LoginPage : public Page<LoginController> {
 public:
  LoginPage(Gtk::Widget& context, SignInNavigation navigation, std::shared_ptr<matrix::Client> client);
  ~LoginPage() override;

  void pageShown() override;
  void pageHidden() override;

 private:
  void update() override;

  LoginScaffold* scaffold_ = nullptr;
  Gtk::Button* back_ = nullptr;
  Gtk::Entry* username_ = nullptr;
  Gtk::Label* usernameError_ = nullptr;
  Gtk::Entry* password_ = nullptr;
  RevealButton* reveal_ = nullptr;
  Gtk::Label* passwordError_ = nullptr;
  Gtk::Button* login_ = nullptr;
  Gtk::Stack* loginContent_ = nullptr;
  Gtk::ProgressBar* progress_ = nullptr;
  Gtk::Button* forgotten_ = nullptr;
  guint pulse_ = 0;
  bool updating_ = false;
};

}  // namespace tandrel::app
