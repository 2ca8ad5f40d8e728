#include "matrix/api/generated/model/push_rule_kind.hpp"

#include <array>
#include <stdexcept>

namespace matrix {
namespace {

struct ConditionName {
  PushRuleConditions kind;
  std::string_view wire;
  std::string_view member;
};

// In declaration order: fromString takes the first match.
constexpr std::array<ConditionName, 6> kConditions{{
    {PushRuleConditions::eventMatch, "event_match", "eventMatch"},
    {PushRuleConditions::eventPropertyIs, "event_property_is", "eventPropertyIs"},
    {PushRuleConditions::eventPropertyContains, "event_property_contains", "eventPropertyContains"},
    {PushRuleConditions::containsDisplayName, "contains_display_name", "containsDisplayName"},
    {PushRuleConditions::roomMemberCount, "room_member_count", "roomMemberCount"},
    {PushRuleConditions::senderNotificationPermission, "sender_notification_permission",
     "senderNotificationPermission"},
}};

const ConditionName& conditionName(PushRuleConditions kind) {
  for (const auto& entry : kConditions) {
    if (entry.kind == kind) return entry;
  }
  throw std::invalid_argument("Not a PushRuleConditions member");
}

}  // namespace

std::string_view wireValue(PushRuleKind kind) {
  switch (kind) {
    case PushRuleKind::content: return "content";
    case PushRuleKind::override: return "override";
    case PushRuleKind::room: return "room";
    case PushRuleKind::sender: return "sender";
    case PushRuleKind::underride: return "underride";
  }
  throw std::invalid_argument("Not a PushRuleKind member");
}

std::string toString(PushRuleKind kind) {
  return "PushRuleKind." + std::string(wireValue(kind));
}

std::string_view wireValue(PushRuleConditions kind) { return conditionName(kind).wire; }

std::string toString(PushRuleConditions kind) {
  return "PushRuleConditions." + std::string(conditionName(kind).member);
}

std::optional<PushRuleConditions> pushRuleConditionsFromString(std::string_view text) {
  for (const auto& entry : kConditions) {
    if (entry.wire == text) return entry.kind;
  }
  return std::nullopt;
}

}  // namespace matrix
