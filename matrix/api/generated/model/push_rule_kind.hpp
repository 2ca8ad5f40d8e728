#pragma once

// The kinds of push rules and of their conditions, each with its wire text.

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// The kind of a rule in the global rule set; its wire text is also the kind
// segment of the push rule paths.
enum class PushRuleKind {
  content,
  override,
  room,
  sender,
  underride,
};

// "content", "override", ...
std::string_view wire(PushRuleKind kind);
// "PushRuleKind.content".
std::string toString(PushRuleKind kind);
// The member whose wire text is exactly `text`; nothing for any other text.
template <>
std::optional<PushRuleKind> fromWire<PushRuleKind>(std::string_view text);

// The condition kinds this client understands. A condition holds its kind as
// text, so kinds from newer servers survive a read and a write.
enum class PushRuleConditions {
  eventMatch,
  eventPropertyIs,
  eventPropertyContains,
  containsDisplayName,
  roomMemberCount,
  senderNotificationPermission,
};

// "event_match", "event_property_is", ...
std::string_view wire(PushRuleConditions kind);
// "PushRuleConditions.eventMatch".
std::string toString(PushRuleConditions kind);
// The member whose wire text is exactly `text`; nothing for any other text.
template <>
std::optional<PushRuleConditions> fromWire<PushRuleConditions>(std::string_view text);

}  // namespace matrix
