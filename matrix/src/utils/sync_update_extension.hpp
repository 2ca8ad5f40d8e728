#pragma once

#include <string>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/sync_update.hpp"

namespace matrix {

// Whether the answer can change what a room list shows: global account data,
// to-device events, or joined, invited or left rooms. Presence, device lists
// and knocked rooms alone do not count.
bool hasRoomUpdate(const SyncUpdate& update);

// A made-up answer (next batch "") whose one joined room holds `event` in
// its timeline: how a local change of an event reaches the store and the
// timelines.
SyncUpdate joinedTimelineUpdate(const std::string& roomId, const MatrixEvent& event);

}  // namespace matrix
