#pragma once

// The menu of a room member (a row of the members page, a sender's avatar)
// and what its entries do, without GTK: the entries are a function of the
// member, the room's power levels and the own level; the flow asks through
// the page's dialogs and stops with the page that opened it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/page_dialogs.hpp"
#include "matrix/api/generated/model/membership.hpp"
#include "matrix/api/generated/model/user_directory.hpp"

namespace matrix {
class User;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

enum class MemberAction {
  info,
  mention,
  setPowerLevel,
  makeAdmin,
  makeModerator,
  removeAdmin,
  removeModerator,
  kick,
  ban,
  approve,
  unban,
  report,
};

// The room owner's level: 2^53 - 1.
inline constexpr std::int64_t kOwnerPowerLevel = 9007199254740991;

// What the menu's entries depend on.
struct MemberMenuFacts {
  std::string displayName;
  std::int64_t powerLevel = 0;
  matrix::Membership membership = matrix::Membership::join;
  bool canChangePowerLevel = false;
  bool canKick = false;
  bool canBan = false;
  bool isOwnUser = false;
  bool withMention = false;

  // Read from the member and its room as the signed-in user sees them.
  static MemberMenuFacts of(const matrix::User& user, bool withMention);
};

struct MemberMenuEntry {
  MemberAction action;
  MenuEntry entry;
};

// The entries, in menu order, each only under its condition.
std::vector<MemberMenuEntry> memberMenuEntries(const MemberMenuFacts& facts, const l10n::L10n& l10n);

// What the menu's choices reach outside the flow.
struct MemberMenuHooks {
  // The profile dialog of the member.
  std::function<void(matrix::Profile)> showUserDialog;
  // Without it there is no mention entry.
  std::function<void()> onMention;
  std::function<void(std::string)> showSnackBar;
};

// Shows the member's menu at `anchor` and carries out the chosen action.
// Runs under the scope of the page that opened it: once that page is gone
// nothing more happens. `dialogs` is the page's and outlives the flow.
async::Future<void> showMemberActionsPopupMenu(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                               std::shared_ptr<matrix::User> user, MenuAnchor anchor,
                                               MemberMenuHooks hooks);

}  // namespace tandrel::app
