#pragma once

// What a desktop notification of a message carries: the account, the room
// and the event, as "<client name>|<room id>|<event id>"; and the actions
// its buttons stand for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::app {

struct QuorvelChatPushPayload {
  std::optional<std::string> clientName;
  std::optional<std::string> roomId;
  std::optional<std::string> eventId;

  // Exactly three parts; any other count gives a payload of nothing.
  static QuorvelChatPushPayload fromString(std::string_view text);
  std::string toString() const;

  bool operator==(const QuorvelChatPushPayload&) const = default;
};

// In the order of their names' table; a button's action id is the name.
enum class QuorvelChatNotificationActions { markAsRead, reply, mute, open, enterCall };

std::string_view nameOf(QuorvelChatNotificationActions action);
std::optional<QuorvelChatNotificationActions> notificationActionNamed(std::string_view name);

// The notification id of one room of one account, the same in every run;
// never 0, the id of the start-up notices.
std::int32_t notificationIdOf(std::string_view clientName, std::string_view roomId);

}  // namespace tandrel::app
