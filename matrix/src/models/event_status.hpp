#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace matrix {

// The send state of a room event; the stored value is the enumerator's value.
enum class EventStatus : std::int8_t { error = -2, sending = -1, sent = 0, synced = 1 };

// Unsigned keys the sending pipeline writes into a local echo.
inline constexpr const char* kMessageSendingStatusKey =
    "com.corvane.corvanesdk.message_sending_status";
inline constexpr const char* kFileSendingStatusKey = "com.corvane.corvanesdk.file_sending_status";
// The same key as a string: looking it up by the pointer would build one
// each time, and every synced event is looked up.
inline const std::string& messageSendingStatusKey() {
  static const std::string key = kMessageSendingStatusKey;
  return key;
}

inline std::int64_t intValue(EventStatus status) { return static_cast<std::int64_t>(status); }

// The member of a stored value -2..1, or nothing.
inline std::optional<EventStatus> eventStatusFromInt(std::int64_t value) {
  if (value < -2 || value > 1) return std::nullopt;
  return static_cast<EventStatus>(value);
}

inline bool isSent(EventStatus status) {
  return status == EventStatus::sent || status == EventStatus::synced;
}

// The status with the higher value; `b` on a tie.
inline EventStatus latestEventStatus(EventStatus a, EventStatus b) {
  return intValue(a) > intValue(b) ? a : b;
}

// "EventStatus.sending".
std::string toString(EventStatus status);

}  // namespace matrix
