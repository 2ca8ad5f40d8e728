/*
 * Turns a notification's payload and its action names into text and back, and derives a number
 * that identifies a room. fromString undoes toString as long as no field holds a bar, since
 * nothing is escaped; an empty field comes back as an absent one. Both name lookups search the
 * same table.
 */
#include "app/utils/push_payload.hpp"

#include "app/utils/stable_hash.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::app {
namespace {

constexpr std::array<std::pair<QuorvelChatNotificationActions, std::string_view>, 5> kActionNames{{
    {QuorvelChatNotificationActions::markAsRead, "markAsRead"},
    {QuorvelChatNotificationActions::reply, "reply"},
    {QuorvelChatNotificationActions::mute, "mute"},
    {QuorvelChatNotificationActions::open, "open"},
    {QuorvelChatNotificationActions::enterCall, "enterCall"},
}};

}  // namespace

QuorvelChatPushPayload QuorvelChatPushPayload::fromString(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto bar = text.find('|', start);
    // "a||c" gives "a", "" and "c", so the room id is absent; a trailing bar gives a last empty
    // part. Text without a bar, even empty text, is one part and ends as the empty payload below.
    parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 3) return {};
  // An empty part is a part left out.
  const auto part = [](std::string& text) { return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)); };
  return {part(parts[0]), part(parts[1]), part(parts[2])};
}

std::string QuorvelChatPushPayload::toString() const {
  return clientName.value_or("") + "|" + roomId.value_or("") + "|" + eventId.value_or("");
}

std::string_view nameOf(QuorvelChatNotificationActions action) {
  for (const auto& [value, name] : kActionNames) {
    if (value == action) return name;
  }
  // A value without a table entry has an empty name.
  return {};
}

std::optional<QuorvelChatNotificationActions> notificationActionNamed(std::string_view name) {
  for (const auto& [value, known] : kActionNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

std::int32_t notificationIdOf(std::string_view clientName, std::string_view roomId) {
  const auto hash = stableHash(std::string(clientName) + "_" + std::string(roomId));
  // Folded into the positive ids the service takes.
  const auto id = static_cast<std::int32_t>((hash ^ (hash >> 32)) & 0x7fffffffu);
  // A fold of 0 shares id 1 with a fold of 1. Other rooms can meet on one id as well, so the id
  // alone does not prove which room is meant.
  return id == 0 ? 1 : id;
}

}  // namespace tandrel::app
