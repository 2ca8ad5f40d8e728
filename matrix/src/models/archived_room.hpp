#pragma once

#include <memory>


namespace matrix {

class Room;
class Timeline;

// One left room of the archive: a room object of its own (not in the
// client's list, not stored) and a timeline over its newest events, decrypted
// where possible.
struct ArchivedRoom {
  std::shared_ptr<Room> room;
  std::shared_ptr<Timeline> timeline;
};

}  // namespace matrix
