/*
 * Turns the typed identifier and password into a Matrix sign-in, and can first reset a forgotten
 * password by e-mail. Typing starts a cool-down that ends in checkWellKnown, and login() spawns
 * loginRun; both go through resolveServer, which lets callers that want the same server share one
 * running probe. A discovered homeserver reaches the client in probeAndSet. Outcomes are kept in
 * the error texts and loading_, which have to be written before notifyChanged, since the page
 * redraws from them.
 */
#include "app/pages/login/login_controller.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/platform_infos.hpp"
#include "app/utils/random_text.hpp"
#include "app/utils/sign_in_flows/behind_loading.hpp"
#include "app/utils/sign_in_flows/homeserver_probe.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/matrix_api.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/regex.hpp"

namespace tandrel::app {

namespace {

using matrix::MatrixIdExtension;

// The server part of a full user id ("@name:server"), else none.
std::optional<std::string> serverOfUserId(const std::string& text) {
  if (!text.starts_with('@') || !MatrixIdExtension::isValidMatrixIdStrict(text)) return std::nullopt;
  auto server = MatrixIdExtension::domain(text);
  if (!server || server->empty()) return std::nullopt;
  return server;
}

}  // namespace

IdentifierKind identifierKindOf(const std::string& text) {
  static const matrix::Regex email("(.+)@(.+)\\.(.+)");
  // Plus signs, an optional bracket and one to four digits, then digits, spaces, hyphens, dots and
  // slashes: "+49 170 123" matches, and so does a user name of digits alone such as "12345".
  static const matrix::Regex phone("^[+]*[(]{0,1}[0-9]{1,4}[)]{0,1}[-\\s\\./0-9]*$");
  if (email.matches(text)) return IdentifierKind::email;
  if (phone.matches(text)) return IdentifierKind::phone;
  return IdentifierKind::user;
}

LoginController::LoginController(std::shared_ptr<matrix::Client> client, SignInEnvironment environment)
    : client_(std::move(client)), environment_(std::move(environment)) {}

LoginController::~LoginController() = default;

std::string LoginController::title() const {
  if (!client_->homeserver) return std::string(environment_.l10n->loginWithMatrixId());
  auto address = client_->homeserver->toString();
  if (address.starts_with("https://")) address.erase(0, 8);
  return environment_.l10n->logInTo(address);
}

bool LoginController::hasHomeserver() const { return client_->homeserver.has_value(); }

void LoginController::setUsername(std::string text) {
  if (text == username_) return;
  username_ = std::move(text);
  // The check runs once the user has stopped typing for a second.
  coolDown_ = async::Timer(kCoolDown, [this, text = username_] {
    ++discoveries_;
    spawn([this, text] { return checkWellKnown(text); });
  });
}

void LoginController::setPassword(std::string text) { password_ = std::move(text); }

void LoginController::toggleShowPassword() {
  showPassword_ = loading_ ? false : !showPassword_;
  notifyChanged();
}

void LoginController::login() {
  // loginRun sets loading_ before its first wait, so a second Enter or click during a sign-in ends
  // here.
  if (loading_) return;
  spawn([this] { return loginRun(); });
}

void LoginController::passwordForgotten() {
  if (loading_) return;
  spawn([this] { return passwordForgottenRun(); });
}

async::Future<void> LoginController::checkWellKnown(std::string userId) {
  // The old message goes at once, also for text without a server, where nothing below would clear
  // it.
  usernameError_.reset();
  notifyChanged();
  const auto server = serverOfUserId(userId);
  if (!server) co_return;
  try {
    co_await resolveServer(*server);
  } catch (...) {
    usernameError_ = toLocalizedString(std::current_exception(), *environment_.l10n, ExceptionContext::checkHomeserver);
  }
  notifyChanged();
}

async::Future<void> LoginController::resolveServer(std::string serverName) {
  if (resolvedServer_ == serverName) co_return;
  // A probe under way for this name is joined. A finished one that did not set resolvedServer_ to
  // it brought no result, so asking again starts a new probe.
  if (probingServer_ != serverName || !probe_.valid() || probe_.isDone()) {
    probingServer_ = serverName;
    probe_ = probeAndSet(serverName).share();
  }
  // A copy, since a request for another name may replace probe_ during the wait.
  const auto probe = probe_;
  co_await probe;
  // An overtaken probe ends without an error and without setting anything. If "b.org" is asked for
  // while "a.org" is being probed, those waiting for "a.org" learn of it here.
  if (resolvedServer_ != serverName) throw std::runtime_error("The homeserver of " + serverName + " is not known");
}

async::Future<void> LoginController::probeAndSet(std::string serverName) {
  auto found = co_await probeHomeserver(client_->httpClient, serverName, client_->supportedLoginTypes);
  // A later discovery for another id wins; this one only tells its own waiters.
  if (probingServer_ != serverName) co_return;
  // No wait lies between these two writes: the early return in resolveServer relies on them
  // agreeing. A failed probe has thrown before this point and leaves both as they were.
  client_->homeserver = std::move(found);
  resolvedServer_ = serverName;
}

async::Future<void> LoginController::loginRun() {
  const auto& l10n = *environment_.l10n;
  // Both fields are judged before returning, so two empty fields show two messages, and a message
  // from an earlier try is cleared.
  usernameError_ = username_.empty() ? std::optional<std::string>(l10n.pleaseEnterYourUsername()) : std::nullopt;
  passwordError_ = password_.empty() ? std::optional<std::string>(l10n.pleaseEnterYourPassword()) : std::nullopt;
  if (usernameError_ || passwordError_) {
    notifyChanged();
    co_return;
  }
  loading_ = true;
  showPassword_ = false;
  // A pending check would otherwise fire during the sign-in and reset usernameError_; the
  // discovery that a full id needs is awaited below.
  coolDown_.cancel();
  notifyChanged();

  const auto text = username_;
  matrix::ClientLoginArguments arguments;
  switch (identifierKindOf(text)) {
    case IdentifierKind::email:
      arguments.identifier = std::make_shared<matrix::AuthenticationThirdPartyIdentifier>("email", text);
      break;
    case IdentifierKind::phone:
      arguments.identifier = std::make_shared<matrix::AuthenticationThirdPartyIdentifier>("msisdn", text);
      break;
    case IdentifierKind::user:
      arguments.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>(text);
      // Set for this kind alone: the discovery step below tests it, so an e-mail address or a
      // phone number skips discovery.
      arguments.user = text;
      break;
  }
  arguments.password = password_;

  // An id of a server signs in there or nowhere: its password goes to no other.
  if (const auto server = arguments.user ? serverOfUserId(text) : std::nullopt) {
    std::exception_ptr unresolved;
    try {
      co_await resolveServer(*server);
    } catch (...) {
      unresolved = std::current_exception();
    }
    if (unresolved) {
      usernameError_ = toLocalizedString(unresolved, l10n, ExceptionContext::checkHomeserver);
      loading_ = false;
      notifyChanged();
      co_return;
    }
  }

  std::exception_ptr failure;
  try {
    co_await behindLoading<matrix::LoginResponse>(dialogs(), [client = client_, arguments] {
      return client->login("m.login.password", PlatformInfos::appDisplayName(), arguments);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    loading_ = false;
    notifyChanged();
    // Going closes this page and its controller: last, with a copy.
    const auto go = environment_.go;
    go("/backup", {});
    co_return;
  }
  try {
    // Thrown again to sort it by type: a Matrix error shows its own message, another standard
    // exception its what(). Unlike a failed discovery, the text appears under the password.
    std::rethrow_exception(failure);
  } catch (const matrix::MatrixException& e) {
    passwordError_ = e.errorMessage();
  } catch (const std::exception& e) {
    passwordError_ = e.what();
  } catch (...) {
    passwordError_ = "Unknown error";
  }
  loading_ = false;
  notifyChanged();
}

// Asks for the address, requests the mail, asks for the new password, waits for the confirmation,
// changes the password and signs in with it. A cancelled dialog or a failed request ends the run,
// and until the change has succeeded the typed name and password stay untouched.
async::Future<void> LoginController::passwordForgottenRun() {
  const auto& l10n = *environment_.l10n;
  const auto email = co_await dialogs().askText(
      {.title = std::string(l10n.passwordForgotten()),
       .message = std::string(l10n.enterAnEmailAddress()),
       .okLabel = std::string(l10n.ok()),
       .cancelLabel = std::string(l10n.cancel()),
       .hintText = std::string(l10n.enterAnEmailAddress()),
       .initialText = identifierKindOf(username_) == IdentifierKind::email ? username_ : std::string()});
  if (!email) co_return;

  // Whoever knows it can finish the reset: random, never the time.
  const auto clientSecret = secureRandomText(32);
  // Takes the current number, then counts up: the first reset sends 0, the next 1, whether or not
  // the request succeeds.
  const auto attempt = sendAttempt_++;
  auto token = co_await dialogs().load<matrix::RequestTokenResponse>(
      {.future = [client = client_, clientSecret, email = *email, attempt] {
        return client->requestTokenToResetPasswordEmail(clientSecret, email, attempt);
      }});
  if (token.isError()) co_return;
  const auto sid = token.result().sid;

  const auto newPassword = co_await dialogs().askText(
      TextQuestion::password(std::string(l10n.passwordForgotten()), std::string(l10n.chooseAStrongPassword()),
                             std::string(l10n.ok()), std::string(l10n.cancel())));
  if (!newPassword) co_return;

  const auto clicked = co_await dialogs().alert({.title = std::string(l10n.weSentYouAnEmail()),
                                                 .message = std::string(l10n.pleaseClickOnLink()),
                                                 .okLabel = std::string(l10n.iHaveClickedOnLink())});
  if (clicked != OkCancelResult::ok) co_return;

  // The session id from the mail request and the secret sent with it stand for the confirmed
  // address; logout_devices false leaves the account's other devices signed in.
  nlohmann::json body = {
      {"new_password", *newPassword},
      {"logout_devices", false},
      {"auth",
       {{"type", "m.login.email.identity"}, {"threepid_creds", {{"sid", sid}, {"client_secret", clientSecret}}}}}};
  auto changed = co_await dialogs().load<nlohmann::json>({.future = [client = client_, body] {
    return client->request(matrix::RequestType::POST, "/client/v3/account/password", body);
  }});
  if (changed.isError()) co_return;

  environment_.showSnackBar(std::string(l10n.passwordHasBeenChanged()));
  // loginRun reads these members, so both must be set before it starts. Written directly instead
  // of through setUsername, they start no cool-down.
  username_ = *email;
  password_ = *newPassword;
  notifyChanged();
  co_await loginRun();
}

}  // namespace tandrel::app
