#pragma once

#include "matrix/api/model/sync_update.hpp"

namespace matrix {

// Whether the answer can change what a room list shows: global account data,
// to-device events, or joined, invited or left rooms. Presence, device lists
// and knocked rooms alone do not count.
bool hasRoomUpdate(const SyncUpdate& update);

}  // namespace matrix
