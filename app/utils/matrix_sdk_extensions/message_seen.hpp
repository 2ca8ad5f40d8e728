#pragma once

namespace matrix {
class Event;
}

namespace tandrel::app {

// Whether another member has read the event: among the other users' latest
// receipts of the room's unthreaded timeline, one names the event or was
// made no earlier than the event was sent. False without a room.
bool seenByOthers(const matrix::Event& event);

}  // namespace tandrel::app
