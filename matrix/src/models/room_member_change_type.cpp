/*
 * Classifies a membership event by comparing its content with the previous one. With the
 * membership unchanged, only a joined member's avatar or display name can still count as a change.
 * Otherwise the pair of old and new membership decides, and the sender tells a member's own step
 * from one made by somebody else.
 */
#include "matrix/src/models/room_member_change_type.hpp"

#include <stdexcept>
#include <string>

#include "matrix/src/event.hpp"

namespace matrix {

namespace {

// A text value of `json`, "" when absent or not a text.
std::string textOf(const std::optional<nlohmann::json>& json, const char* key) {
  if (!json || !json->is_object()) return "";
  const auto found = json->find(key);
  return found != json->end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

RoomMemberChangeType roomMemberChangeType(const Event& event) {
  if (event.type != "m.room.member") {
    throw std::invalid_argument(
        "Tried to call `roomMemberChangeType` but the Event has a type of `" + event.type + "`");
  }
  // Wrapped in an optional so that textOf can read the current and the previous content alike.
  const std::optional<nlohmann::json> content = event.content;
  const auto previous = event.prevContent();
  const auto now = textOf(content, "membership");
  const auto prev = textOf(previous, "membership");

  if (now == prev) {
    if (now != "join") return RoomMemberChangeType::other;
    // The avatar is compared first, so an event that changes both avatar and name reports only the
    // avatar. A removed value reads as "" and thus counts as a change.
    if (textOf(content, "avatar_url") != textOf(previous, "avatar_url")) {
      return RoomMemberChangeType::avatar;
    }
    if (textOf(content, "displayname") != textOf(previous, "displayname") && event.stateKey) {
      return RoomMemberChangeType::displayname;
    }
    return RoomMemberChangeType::other;
  }

  // An event without a state key compares unequal to its sender, so a leave then counts as done by
  // somebody else.
  const bool bySelf = event.stateKey == event.senderId;
  if (prev == "invite" && now == "join") return RoomMemberChangeType::acceptInvite;
  if (prev == "invite" && now == "leave") {
    return bySelf ? RoomMemberChangeType::rejectInvite : RoomMemberChangeType::withdrawInvitation;
  }
  if ((prev == "leave" || prev.empty()) && now == "join") return RoomMemberChangeType::join;
  if (prev == "join" && now == "leave") {
    return bySelf ? RoomMemberChangeType::leave : RoomMemberChangeType::kick;
  }
  // The old membership no longer matters for a ban: coming from join, invite or leave gives the
  // same answer.
  if (now == "ban") return RoomMemberChangeType::ban;
  if (prev == "ban" && now == "leave") return RoomMemberChangeType::unban;
  if (now == "invite") return RoomMemberChangeType::invite;
  if (now == "knock") return RoomMemberChangeType::knock;
  return RoomMemberChangeType::other;
}

}  // namespace matrix
