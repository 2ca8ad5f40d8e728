/*
 * Goes through the other users' global receipts and stops at the first match.
 */
#include "app/utils/matrix_sdk_extensions/message_seen.hpp"

#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"

namespace tandrel::app {

bool seenByOthers(const matrix::Event& event) {
  const auto room = event.room();
  if (!room) return false;
  const auto sent = matrix::millisecondsSinceEpoch(event.originServerTs);
  for (const auto& [userId, receipt] : room->receiptState.global.others) {
    // The time test also accepts later receipts: sent at 1000, read at 1500.
    if (receipt.eventId == event.eventId || receipt.ts >= sent) return true;
  }
  return false;
}

}  // namespace tandrel::app
