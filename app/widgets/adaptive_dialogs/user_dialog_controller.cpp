/*
 * Keeps the state behind a profile view and carries out its actions. The presence comes from a
 * PresenceBuilder whose callback passes changes on as this controller's own change signal, upon
 * which the view reads the getters again. Navigation, sharing and closing go through optional
 * hooks, while questions and loading go through the page's dialogs.
 */
#include "app/widgets/adaptive_dialogs/user_dialog_controller.hpp"

#include <chrono>
#include <utility>

#include "app/utils/date_time_extension.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace tandrel::app {

// The presence is built from the members, since the parameters have been moved from; it is
// declared last, so `client_` and `profile_` are ready by then.
UserDialogController::UserDialogController(std::shared_ptr<matrix::Client> client, matrix::Profile profile,
                                           std::shared_ptr<const l10n::L10n> l10n, Hooks hooks)
    : client_(std::move(client)),
      profile_(std::move(profile)),
      l10n_(std::move(l10n)),
      hooks_(std::move(hooks)),
      presence_(client_, profile_.userId, [this](const auto&) { notifyChanged(); }) {
  // Looked up once: a chat started later does not change the label.
  if (client_) directChatId_ = client_->getDirectChatFromUserId(profile_.userId);
}

UserDialogController::~UserDialogController() = default;

// An empty name counts as missing: "@user1:example.org" without a name shows as "user1".
std::string UserDialogController::displayName() const {
  if (profile_.displayName && !profile_.displayName->empty()) return *profile_.displayName;
  if (auto localpart = matrix::MatrixIdExtension::localpart(profile_.userId)) return *localpart;
  return std::string(l10n_->user());
}

// False without a client, as there is no own id to compare.
bool UserDialogController::isOwnUser() const { return client_ && client_->userID == profile_.userId; }

std::string UserDialogController::messageLabel() const {
  return std::string(directChatId_ ? l10n_->sendAMessage() : l10n_->createNewChat());
}

std::optional<std::string> UserDialogController::presenceLine() const {
  const auto& presence = presence_.presence();
  if (!presence) return std::nullopt;
  // The active flag wins over a timestamp; a presence with neither gives no line.
  if (presence->currentlyActive.value_or(false)) return std::string(l10n_->currentlyActive());
  if (presence->lastActiveTimestamp) {
    const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(*presence->lastActiveTimestamp);
    return l10n_->lastActiveAgo(localizedTimeShort(toLocalDateTime(at), *l10n_));
  }
  return std::nullopt;
}

std::string UserDialogController::permalink() const {
  return std::string(matrix::MatrixIdExtension::permalinkBase) + profile_.userId;
}

void UserDialogController::markCopied() {
  // Stays set for good, so later clicks raise no further signal.
  if (copied_) return;
  copied_ = true;
  notifyChanged();
}

void UserDialogController::block() {
  if (isOwnUser()) return;
  if (hooks_.close) hooks_.close();
  if (hooks_.go) hooks_.go("/rooms/settings/security/ignorelist", profile_.userId);
}

void UserDialogController::report() {
  if (isOwnUser()) return;
  // The report outlives the dialog, which closes first.
  auto client = client_;
  auto userId = profile_.userId;
  spawn([this, client, userId]() -> async::Future<void> {
    auto reason = co_await dialogs().askText({.title = std::string(l10n_->whyDoYouWantToReportThis()),
                                              .okLabel = std::string(l10n_->report()),
                                              .cancelLabel = std::string(l10n_->cancel()),
                                              .hintText = std::string(l10n_->reason())});
    // Cancelling or an empty reason sends no report.
    if (!reason || reason->empty() || !client) co_return;
    co_await dialogs().load<nlohmann::json>(
        {.future = [client, userId, text = *reason] { return client->reportUser(userId, text); }});
  });
}

void UserDialogController::share() {
  if (hooks_.share) hooks_.share(permalink());
}

void UserDialogController::sendMessage() {
  if (isOwnUser() || !client_) return;
  spawn([this]() -> async::Future<void> {
    // Used with and without an existing chat; `directChatId_` only chooses the label.
    auto room = co_await dialogs().load<std::string>(
        {.future = [client = client_, id = profile_.userId] { return client->startDirectChat(id); }});
    // A failed load leaves the dialog open and opens no room.
    if (!room.isValue()) co_return;
    if (hooks_.close) hooks_.close();
    if (hooks_.go) hooks_.go("/rooms/" + room.result(), std::nullopt);
  });
}

}  // namespace tandrel::app
