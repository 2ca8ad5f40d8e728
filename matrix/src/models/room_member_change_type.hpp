#pragma once

namespace matrix {

class Event;

// What an "m.room.member" event changed.
enum class RoomMemberChangeType {
  avatar,
  displayname,
  join,
  acceptInvite,
  rejectInvite,
  withdrawInvitation,
  leave,
  kick,
  invite,
  ban,
  unban,
  knock,
  other,
};

// Compares the membership (and, for a member who stays joined, the avatar and
// display name) with the previous content. Throws std::invalid_argument for an
// event of another type.
RoomMemberChangeType roomMemberChangeType(const Event& event);

}  // namespace matrix
