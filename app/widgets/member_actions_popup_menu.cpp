/*
 * Turns a member's state into a list of menu entries and carries out the one the user picks. The
 * member is first copied into a plain facts struct, from which the entry list is built as pairs of
 * action and menu row. The flow shows the rows and uses the index it gets back to find the action
 * in that same list, so both must keep the same order. Actions that need a confirmation, a level
 * or a reason ask for it first, and a missing answer ends the flow before any request is made.
 */
#include "app/widgets/member_actions_popup_menu.hpp"

#include <utility>

#include "app/widgets/permission_slider_dialog.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"

namespace tandrel::app {
namespace {

// Levels outside this set have no fixed meaning in the menu, so their number is shown: 75 is not
// standard, 50 is.
bool standardLevel(std::int64_t level) { return level == 0 || level == 50 || level == 100 || level == kOwnerPowerLevel; }

// The room's "users_default", 0 when absent or no integer.
std::int64_t usersDefault(const matrix::Room& room) {
  auto state = room.getState("m.room.power_levels", "");
  if (!state) return 0;
  auto found = state->content.find("users_default");
  // A value of another type, such as the string "50", would make get() throw, so it counts as
  // absent and gives 0.
  if (found == state->content.end() || !found->is_number_integer()) return 0;
  return found->get<std::int64_t>();
}

}  // namespace

MemberMenuFacts MemberMenuFacts::of(const matrix::User& user, bool withMention) {
  MemberMenuFacts facts;
  facts.displayName = user.calcDisplayname();
  facts.powerLevel = user.powerLevel();
  facts.membership = user.membership();
  facts.canChangePowerLevel = user.canChangeUserPowerLevel();
  facts.canKick = user.canKick();
  facts.canBan = user.canBan();
  // Without a room isOwnUser keeps its default of false.
  if (auto room = user.room()) facts.isOwnUser = room->client().userID == user.id();
  facts.withMention = withMention;
  return facts;
}

std::vector<MemberMenuEntry> memberMenuEntries(const MemberMenuFacts& facts, const l10n::L10n& l10n) {
  std::vector<MemberMenuEntry> entries;
  // The label is copied into the entry, so a caller may pass a view of a local string.
  const auto add = [&](MemberAction action, std::string_view label, const char* icon, bool destructive = false,
                       bool enabled = true) {
    entries.push_back({action, {.label = std::string(label), .icon = icon, .enabled = enabled,
                                .isDestructive = destructive}});
  };
  // The header is added unconditionally and first, so the list is never empty and the caller can
  // attach the avatar to its front entry.
  entries.push_back({MemberAction::info, {.label = facts.displayName, .isHeader = true}});
  const auto level = facts.powerLevel;
  const bool change = facts.canChangePowerLevel;
  if (facts.withMention) add(MemberAction::mention, l10n.mention(), "mail-send-symbolic");
  if (facts.membership == matrix::Membership::knock) add(MemberAction::approve, l10n.approve(), "emblem-ok-symbolic");
  // With the right to change levels, level 0 gets both promotions, 50 gets makeAdmin and
  // removeModerator, and 100 gets only removeAdmin.
  if (change && level < 100) add(MemberAction::makeAdmin, l10n.makeAdmin(), "security-high-symbolic");
  if (change && level < 50) add(MemberAction::makeModerator, l10n.makeModerator(), "security-medium-symbolic");
  if (change && level >= 50 && level < 100) {
    add(MemberAction::removeModerator, l10n.removeModeratorRights(), "security-low-symbolic");
  }
  // The owner's level is also above 100, so it has to be excluded explicitly.
  if (change && level >= 100 && level != kOwnerPowerLevel) {
    add(MemberAction::removeAdmin, l10n.removeAdminRights(), "security-low-symbolic");
  }
  // Without the right to change it, an unusual level is still shown, but as a disabled entry: 75
  // gives the label followed by "(75)", while 50 gives no entry at all.
  if (change || !standardLevel(level)) {
    std::string label(change ? l10n.setPowerLevel() : l10n.powerLevel());
    if (!standardLevel(level)) label += " (" + std::to_string(level) + ")";
    add(MemberAction::setPowerLevel, label, "preferences-system-symbolic", false, change);
  }
  if (facts.canKick) add(MemberAction::kick, l10n.kickFromChat(), "list-remove-symbolic", true);
  // Ban and unban need the same right and exclude each other by membership, so at most one of them
  // appears.
  if (facts.canBan && facts.membership != matrix::Membership::ban) {
    add(MemberAction::ban, l10n.banFromChat(), "action-unavailable-symbolic", true);
  }
  if (facts.canBan && facts.membership == matrix::Membership::ban) {
    add(MemberAction::unban, l10n.unbanFromChat(), "dialog-warning-symbolic");
  }
  if (!facts.isOwnUser) add(MemberAction::report, l10n.reportUser(), "mail-mark-junk-symbolic", true);
  return entries;
}

namespace {

// Anything but an explicit ok counts as a refusal. The references must stay valid while the dialog
// is open, which holds because the callers await this directly.
async::Future<bool> confirmMakeAdmin(PageDialogs& dialogs, const l10n::L10n& l10n) {
  auto answer = co_await dialogs.confirm({.title = std::string(l10n.areYouSure()),
                                          .message = std::string(l10n.makeAdminDescription()),
                                          .okLabel = std::string(l10n.ok()),
                                          .cancelLabel = std::string(l10n.cancel())});
  co_return answer == OkCancelResult::ok;
}

// The request holds its own share of the user, so the object lives as long as the callback does.
async::Future<void> setPower(PageDialogs& dialogs, std::shared_ptr<matrix::User> user, std::int64_t level) {
  co_await dialogs.load<std::string>({.future = [user, level] { return user->setPower(level); }});
}

// Runs the action only after an explicit yes. The action is taken by value so that it stays in the
// coroutine's frame while the question is open.
async::Future<void> confirmed(PageDialogs& dialogs, const l10n::L10n& l10n, std::string_view message,
                              std::function<async::Future<void>()> action) {
  auto answer = co_await dialogs.confirm({.title = std::string(l10n.areYouSure()),
                                          .message = std::string(message),
                                          .okLabel = std::string(l10n.yes()),
                                          .cancelLabel = std::string(l10n.no()),
                                          .isDestructive = true});
  if (answer != OkCancelResult::ok) co_return;
  co_await dialogs.load<void>({.future = std::move(action)});
}

}  // namespace

async::Future<void> showMemberActionsPopupMenu(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                               std::shared_ptr<matrix::User> user, MenuAnchor anchor,
                                               MemberMenuHooks hooks) {
  // Whether the mention hook is set decides here if the mention entry exists.
  const auto entries = memberMenuEntries(MemberMenuFacts::of(*user, static_cast<bool>(hooks.onMention)), *l10n);
  AnchoredMenu menu{.anchor = std::move(anchor)};
  for (const auto& entry : entries) menu.entries.push_back(entry.entry);
  if (!entries.empty()) {
    menu.entries.front().avatarUrl = user->avatarUrl() ? std::optional(user->avatarUrl()->toString()) : std::nullopt;
  }
  const auto index = co_await dialogs.chooseFromMenu(std::move(menu));
  // No choice ends the flow, and the range check keeps the lookup below within the list.
  if (!index || *index >= entries.size()) co_return;
  auto room = user->room();
  if (!room) co_return;
  switch (entries[*index].action) {
    case MemberAction::info:
      if (hooks.showUserDialog) {
        hooks.showUserDialog({.avatarUrl = user->avatarUrl(), .displayName = user->displayName(), .userId = user->id()});
      }
      break;
    case MemberAction::mention:
      if (hooks.onMention) hooks.onMention();
      break;
    case MemberAction::approve:
      // In Matrix, inviting a user who has knocked is what accepts the knock.
      co_await dialogs.load<void>({.future = [room, id = user->id()] { return room->invite(id); }});
      break;
    case MemberAction::makeAdmin:
      // A member cannot lower another whose level equals their own, so at an own level of 100 this
      // promotion cannot be taken back and is confirmed first. With an own level of 150 the
      // question is skipped.
      if (room->ownPowerLevel() <= 100 && !co_await confirmMakeAdmin(dialogs, *l10n)) co_return;
      co_await setPower(dialogs, user, 100);
      break;
    case MemberAction::makeModerator: co_await setPower(dialogs, user, 50); break;
    case MemberAction::removeAdmin:
    // Both removals fall back to the room's default, not to a fixed 0: with a "users_default" of
    // 10 the member ends at 10.
    case MemberAction::removeModerator: co_await setPower(dialogs, user, usersDefault(*room)); break;
    case MemberAction::setPowerLevel: {
      auto level = co_await showPermissionChooser(dialogs, l10n, user->powerLevel(), room->ownPowerLevel());
      if (!level) co_return;
      // Here the own level plays no part: a chosen 99 is sent at once, 100 or more needs the
      // confirmation.
      if (*level >= 100 && !co_await confirmMakeAdmin(dialogs, *l10n)) co_return;
      co_await setPower(dialogs, user, *level);
      break;
    }
    case MemberAction::kick:
      co_await confirmed(dialogs, *l10n, l10n->kickUserDescription(), [user] { return user->kick(); });
      break;
    case MemberAction::ban:
      co_await confirmed(dialogs, *l10n, l10n->banUserDescription(), [user] { return user->ban(); });
      break;
    case MemberAction::unban:
      co_await confirmed(dialogs, *l10n, l10n->unbanUserDescription(), [user] { return user->unban(); });
      break;
    case MemberAction::report: {
      auto reason = co_await dialogs.askText({.title = std::string(l10n->whyDoYouWantToReportThis()),
                                              .okLabel = std::string(l10n->report()),
                                              .cancelLabel = std::string(l10n->cancel()),
                                              .hintText = std::string(l10n->reason())});
      // A cancelled dialog and an empty reason are treated alike, and no report is sent.
      if (!reason || reason->empty()) co_return;
      auto reported = co_await dialogs.load<nlohmann::json>(
          {.future = [client = room->client().shared_from_this(), id = user->id(), text = *reason] {
            return client->reportUser(id, text);
          }});
      // The message appears only when the load ended with a value, and only if the page gave a
      // hook for it.
      if (reported.isValue() && hooks.showSnackBar) hooks.showSnackBar(std::string(l10n->contentHasBeenReported()));
      break;
    }
  }
}

}  // namespace tandrel::app
