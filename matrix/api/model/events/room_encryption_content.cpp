/*
 * Reads a room's encryption settings by passing the event's content through the struct's field
 * table.
 */
#include "matrix/api/model/events/room_encryption_content.hpp"

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

RoomEncryptionContent parsedRoomEncryptionContent(const BasicEvent& event) {
  return record::read<RoomEncryptionContent>(event.content);
}

}  // namespace matrix
