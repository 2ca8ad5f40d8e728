/*
 * Answers a server's demand for further authentication by working out which stage comes next and
 * completing or cancelling the request. The installed handler leads to uiaRequestHandler, which
 * filters out requests not waiting for the user and turns any exception from answer into a
 * cancellation. Within answer, the dummy stage completes without the user, the password stage asks
 * in a dialog, and other stages go through the browser and wait on nextResumed for the app to
 * become active again. The request's session is read once and goes into whichever completion is
 * sent.
 */
#include "app/utils/uia_request_manager.hpp"

#include <sigc++/connection.h>

#include <stdexcept>
#include <utility>

#include "app/utils/app_lifecycle.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/uia_request.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;
using matrix::UiaRequestState;

constexpr const char* kPasswordStage = "m.login.password";
constexpr const char* kDummyStage = "m.login.dummy";

// The "url" a stage's parameters give, as the server sent it.
std::optional<std::string> stageUrl(const nlohmann::json& params, const std::string& stage) {
  // Each level is checked before it is read, because the parameters are the server's JSON; a
  // missing or wrongly typed entry gives no address instead of an exception.
  if (!params.is_object()) return std::nullopt;
  const auto found = params.find(stage);
  if (found == params.end() || !found->is_object()) return std::nullopt;
  const auto url = found->find("url");
  if (url == found->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

// The account that asks, as the prompts name it.
std::string accountName(const matrix::Client& client) {
  if (!client.userID) throw std::runtime_error("The account that asks has no user id");
  return *client.userID;
}

}  // namespace

UiaRequestManager::UiaRequestManager(Options options) : options_(std::move(options)) {}

void UiaRequestManager::install(MatrixState::Handlers& handlers) {
  // The handler holds the manager weakly, so installing it does not keep the manager alive. Once
  // the manager is gone, a request passes through here unanswered. While one is being answered,
  // self keeps the manager alive across the suspension.
  handlers.handleUiaRequest = [weak = weak_from_this()](std::shared_ptr<matrix::Client> client,
                                                       std::shared_ptr<matrix::UiaRequest> request) -> async::Future<void> {
    auto self = weak.lock();
    if (self) co_await self->uiaRequestHandler(std::move(client), std::move(request));
  };
}

std::string UiaRequestManager::fallbackAddress(const std::string& homeserver, const std::string& stage,
                                               const std::string& session) {
  // Trailing slashes go first, so a homeserver written with or without one gives the same address
  // with a single slash before "_matrix".
  auto base = homeserver;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/_matrix/client/v3/auth/" + matrix::Uri::encodeComponent(stage) + "/fallback/web?" +
         matrix::Uri::makeQuery({{"session", session}});
}

async::Future<void> UiaRequestManager::uiaRequestHandler(std::shared_ptr<matrix::Client> client,
                                                         std::shared_ptr<matrix::UiaRequest> request) {
  auto& logs = Logs::instance();
  // This makes it harmless to be called for a request in another state or with no stage left: the
  // state is logged and nothing is changed.
  if (request->state() != UiaRequestState::waitForUser || request->nextStages().empty()) {
    logs.d("Uia Request Stage: " + matrix::toString(request->state()));
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await answer(client, request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logs.e("Error while background UIA", UncaughtErrors::describe(failure));
    // The error reaches the request here and is not rethrown, so the caller's future completes
    // normally.
    request->cancel(failure);
  }
}

async::Future<void> UiaRequestManager::answer(std::shared_ptr<matrix::Client> client,
                                              std::shared_ptr<matrix::UiaRequest> request) {
  // One call answers one stage, the first of those the request offers next.
  const auto stage = request->nextStages().front();
  Logs::instance().d("Uia Request Stage: " + stage);
  const auto session = request->session();

  // Handled before the dialogs are fetched, so this stage succeeds even while there is no window.
  if (stage == kDummyStage) {
    co_await request->completeStage(std::make_shared<matrix::AuthenticationData>(kDummyStage, session));
    co_return;
  }

  const auto& l10n = *options_.l10n;
  // The identifier and the web page are those of the account that asks,
  // whichever account is active: its password goes to its own server only.
  const auto account = accountName(*client);
  // Asked for anew with each request, as the window may have come or gone since the last. The
  // throw below becomes a cancellation in uiaRequestHandler.
  auto dialogs = options_.dialogs ? options_.dialogs() : nullptr;
  if (!dialogs) throw std::runtime_error("No window to ask in");

  if (stage == kPasswordStage) {
    auto password = co_await dialogs->askText(TextQuestion::password(
        std::string(l10n.pleaseEnterYourPassword()), account, std::string(l10n.ok()), std::string(l10n.cancel())));
    // A dismissed prompt and an empty password both count as the user's refusal: the request is
    // cancelled without an error and no attempt is sent.
    if (!password || password->empty()) {
      request->cancel();
      co_return;
    }
    co_await request->completeStage(std::make_shared<matrix::AuthenticationPassword>(
        std::move(*password), matrix::AuthenticationUserIdentifier(account), session));
    co_return;
  }

  // Kept apart from the address because it is used twice: it is opened if it parses as a URI, and
  // its presence decides whether the final completion names the stage or carries no type.
  const auto url = stageUrl(request->params(), stage);
  std::optional<std::string> address;
  if (url && matrix::Uri::tryParse(*url)) address = *url;
  if (!address) {
    if (!client->homeserver) throw std::runtime_error("The account that asks has no homeserver");
    // Reached when the server gave no usable address. A request without a session gives an empty
    // "session" parameter.
    address = fallbackAddress(client->homeserver->toString(), stage, session.value_or(""));
  }
  auto go = co_await dialogs->confirm({.title = std::string(l10n.pleaseFollowInstructionsOnWeb()),
                                       .message = account,
                                       .okLabel = std::string(l10n.open()),
                                       .cancelLabel = std::string(l10n.cancel())});
  if (go != OkCancelResult::ok) {
    request->cancel();
    co_return;
  }
  // Armed before the browser takes the focus, so the way back is not missed.
  auto back = nextResumed();
  if (options_.launchUrl) options_.launchUrl(*address);
  // Coming back to the app is the only signal awaited; whether the page was really completed is
  // for the server to judge when the stage is submitted.
  co_await std::move(back);
  // The fallback page did the stage itself; it expects the session alone.
  co_await request->completeStage(
      std::make_shared<matrix::AuthenticationData>(url ? std::optional<std::string>(stage) : std::nullopt, session));
}

// Waits for a change, not a state: an app that is already resumed does not complete the future
// until the signal next reports resumed.
async::Future<void> nextResumed() {
  async::Completer<void> completer;
  auto future = completer.future();
  // Shared because the callback must disconnect a connection that exists only after connect has
  // returned; the callback and the drop handler both refer to the same one.
  auto connection = std::make_shared<sigc::connection>();
  *connection = AppLifecycle::instance().signal_changed().connect([completer, connection](AppLifecycleState state) {
    if (state != AppLifecycleState::resumed) return;
    // Disconnecting at the first resumed makes this a one-time wait; later changes no longer reach
    // the completer.
    connection->disconnect();
    if (!completer.isCompleted()) completer.complete();
  });
  completer.onDropped([connection] { connection->disconnect(); });
  return future;
}

}  // namespace tandrel::app
