/*
 * Forwards the push-rule evaluator's questions to a Room on each call. Only a reference is kept,
 * so answers follow the room's current state and the room must outlive this object.
 */
#include "matrix/src/room_push_rules.hpp"

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

std::string RoomPushRules::roomId() const { return room_.id; }

std::int64_t RoomPushRules::joinedMemberCount() const {
  return static_cast<std::int64_t>(room_.getParticipants({Membership::join}).size());
}

std::optional<std::string> RoomPushRules::ownDisplayName() const {
  if (!room_.hasClient() || !room_.client().userID) return std::nullopt;
  // The name is the one set in this room's member event, which may differ from the profile's.
  const auto member = room_.getState("m.room.member", *room_.client().userID);
  if (!member || !member->content.is_object()) return std::nullopt;
  const auto name = member->content.find("displayname");
  if (name == member->content.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

bool RoomPushRules::canSendNotification(std::string_view userId, std::string_view key) const {
  return room_.canSendNotification(std::string(userId), std::string(key));
}

}  // namespace matrix
