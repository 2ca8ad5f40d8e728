#pragma once

#include <string>

namespace matrix {

// Where a room event came from. The order is fixed: the processing branches
// on a member's position.
enum class EventUpdateType { timeline, state, history, inviteState, decryptedTimelineQueue };

// "EventUpdateType.timeline" and so on.
inline std::string toString(EventUpdateType type) {
  static constexpr const char* names[] = {"timeline", "state", "history", "inviteState",
                                          "decryptedTimelineQueue"};
  return std::string("EventUpdateType.") + names[static_cast<int>(type)];
}

// One room event was handled (the element of Client::eventUpdateStream).
struct EventUpdate {
  EventUpdateType type;
};

}  // namespace matrix
