#pragma once

namespace matrix {

// Where a room event came from. The order is fixed: the processing branches
// on a member's position.
enum class EventUpdateType { timeline, state, history, inviteState, decryptedTimelineQueue };

// One room event was handled (the element of Client::eventUpdateStream).
struct EventUpdate {
  EventUpdateType type;
};

}  // namespace matrix
