/*
 * Adds up the entries of a SyncUpdate. Each optional level is checked before it is opened, and
 * absent parts add nothing.
 */
#include "matrix/src/utils/sync_update_item_count.hpp"

namespace matrix {
namespace {

template <typename List>
std::size_t length(const std::optional<List>& list) {
  return list ? list->size() : 0;
}

std::size_t timelineLength(const std::optional<TimelineUpdate>& timeline) {
  return timeline ? length(timeline->events) : 0;
}

}  // namespace

std::size_t itemCount(const SyncUpdate& update) {
  std::size_t count = length(update.accountData) + length(update.toDevice) + length(update.presence);
  if (update.deviceLists) {
    count += update.deviceLists->changed.size() + update.deviceLists->left.size();
  }
  if (update.rooms) {
    if (update.rooms->join) {
      for (const auto& [id, room] : *update.rooms->join) {
        // A room itself adds nothing, only its contents: 2 state events and 5 timeline events make
        // 7, and a joined room without any makes 0.
        count += length(room.accountData) + length(room.state) + timelineLength(room.timeline);
      }
    }
    if (update.rooms->invite) {
      for (const auto& [id, room] : *update.rooms->invite) count += length(room.inviteState);
    }
    if (update.rooms->leave) {
      for (const auto& [id, room] : *update.rooms->leave) {
        // Left rooms are counted by the same three parts as joined ones.
        count += length(room.accountData) + length(room.state) + timelineLength(room.timeline);
      }
    }
  }
  return count;
}

}  // namespace matrix
