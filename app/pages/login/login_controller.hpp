#pragma once

// The password page's state and actions, without GTK: the identifier (user
// name or id, e-mail address, phone number) and the password as typed, the
// texts under the two fields, the busy flag, the sign-in, the discovery of
// a typed id's homeserver one second after the last keystroke, and the
// password reset by e-mail.
//
// A full Matrix id signs in at its own server only: its homeserver is found
// by discovery (on a copy, so the client's homeserver moves only when the
// discovery succeeded) and a sign-in waits for that discovery; when the id's
// server cannot be found, nothing is sent. Other identifiers sign in at the
// server the user chose.

#include <memory>
#include <optional>
#include <string>

#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "app/widgets/page_controller.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class AuthenticationIdentifier;
class Client;
}  // namespace matrix

namespace tandrel::app {

// How an identifier as typed is sent.
enum class IdentifierKind { user, email, phone };
IdentifierKind identifierKindOf(const std::string& text);

class LoginController : public PageController {
 public:
  static constexpr async::Duration kCoolDown = std::chrono::seconds(1);

  LoginController(std::shared_ptr<matrix::Client> client, SignInEnvironment environment);
  ~LoginController() override;

  const std::shared_ptr<matrix::Client>& client() const { return client_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& usernameError() const { return usernameError_; }
  const std::optional<std::string>& passwordError() const { return passwordError_; }
  bool loading() const { return loading_; }
  bool showPassword() const { return showPassword_; }
  // "Log in to <homeserver>", or "Log in with Matrix-ID" without one.
  std::string title() const;
  bool hasHomeserver() const;

  // What the fields hold, on every change. A change of the identifier
  // starts the discovery's cool-down again.
  void setUsername(std::string text);
  void setPassword(std::string text);

  void login();
  void passwordForgotten();
  void toggleShowPassword();

  // How many times discovery ran (the cool-down's fires).
  int discoveries() const { return discoveries_; }

 private:
  async::Future<void> loginRun();
  async::Future<void> passwordForgottenRun();
  async::Future<void> checkWellKnown(std::string userId);
  // The homeserver of `serverName` found and set on the client, or the
  // failure; one discovery per server name at a time.
  async::Future<void> resolveServer(std::string serverName);
  async::Future<void> probeAndSet(std::string serverName);

  std::shared_ptr<matrix::Client> client_;
  SignInEnvironment environment_;
  std::string username_;
  std::string password_;
  std::optional<std::string> usernameError_;
  std::optional<std::string> passwordError_;
  bool loading_ = false;
  bool showPassword_ = false;
  async::Timer coolDown_;
  int discoveries_ = 0;
  // The server part the client's homeserver was found for.
  std::optional<std::string> resolvedServer_;
  // The discovery running, for its server part.
  std::optional<std::string> probingServer_;
  async::SharedFuture<void> probe_;
  // The reset's e-mail attempts, for the life of the process.
  static inline std::int64_t sendAttempt_ = 0;
};

}  // namespace tandrel::app
