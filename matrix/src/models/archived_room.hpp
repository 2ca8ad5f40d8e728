#pragma once

#include <memory>

#include "matrix/src/models/timeline_chunk.hpp"

namespace matrix {

class Room;

// One left room of the archive: a room object of its own (not in the
// client's list, not stored) and its newest events, decrypted where possible.
struct ArchivedRoom {
  std::shared_ptr<Room> room;
  TimelineChunk chunk;
};

}  // namespace matrix
