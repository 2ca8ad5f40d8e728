/*
 * Tests and builds SyncUpdate values, whose nested parts are optional at several levels.
 */
#include "matrix/src/utils/sync_update_extension.hpp"

namespace matrix {
namespace {

template <typename T>
bool nonEmpty(const std::optional<T>& value) {
  // A part that is present but empty counts as absent, so an empty join map is no room update.
  return value && !value->empty();
}

}  // namespace

bool hasRoomUpdate(const SyncUpdate& update) {
  if (nonEmpty(update.accountData)) return true;
  if (nonEmpty(update.toDevice)) return true;
  if (!update.rooms) return false;
  return nonEmpty(update.rooms->join) || nonEmpty(update.rooms->invite) ||
         nonEmpty(update.rooms->leave);
}

SyncUpdate joinedTimelineUpdate(const std::string& roomId, const MatrixEvent& event) {
  TimelineUpdate timeline;
  timeline.events.emplace().push_back(event);
  JoinedRoomUpdate joined;
  joined.timeline = std::move(timeline);
  SyncUpdate update;
  // Each emplace creates the optional part before the next level is filled.
  update.rooms.emplace().join.emplace().emplace(roomId, std::move(joined));
  return update;
}

}  // namespace matrix
