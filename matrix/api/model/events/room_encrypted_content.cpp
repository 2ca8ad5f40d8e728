/*
 * Reads encrypted room content through the struct's field table, and checks content for a double
 * ciphertext; that check only logs and does not stop the caller.
 */
#include "matrix/api/model/events/room_encrypted_content.hpp"

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/logs.hpp"

namespace matrix {

void RoomEncryptedContent::checkWrite() const {
  if (ciphertextOlm && ciphertextMegolm) {
    Logs::instance().wtf(
        "ciphertextOlm and ciphertextMegolm are both set, which should never happen!");
  }
}

RoomEncryptedContent parsedRoomEncryptedContent(const BasicEvent& event) {
  return record::read<RoomEncryptedContent>(event.content);
}

}  // namespace matrix
