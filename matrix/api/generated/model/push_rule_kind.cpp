/*
 * Maps push rule kinds and push rule conditions to their wire strings and back. Each enum has its
 * own table, and overloads of wire and toString choose the table by argument type, while fromWire
 * chooses it by template argument.
 */
#include "matrix/api/generated/model/push_rule_kind.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// `override` is special only in certain places of a declaration, so it can serve as an enumerator
// without a trailing underscore.
constexpr auto kKinds =
    wireEnum<PushRuleKind>("PushRuleKind", {{PushRuleKind::content, "content"},
                                            {PushRuleKind::override, "override"},
                                            {PushRuleKind::room, "room"},
                                            {PushRuleKind::sender, "sender"},
                                            {PushRuleKind::underride, "underride"}});

// In declaration order: fromWire takes the first match.
constexpr auto kConditions = wireEnum<PushRuleConditions>(
    "PushRuleConditions",
    {
        {PushRuleConditions::eventMatch, "event_match", "eventMatch"},
        {PushRuleConditions::eventPropertyIs, "event_property_is", "eventPropertyIs"},
        {PushRuleConditions::eventPropertyContains, "event_property_contains",
         "eventPropertyContains"},
        {PushRuleConditions::containsDisplayName, "contains_display_name", "containsDisplayName"},
        {PushRuleConditions::roomMemberCount, "room_member_count", "roomMemberCount"},
        {PushRuleConditions::senderNotificationPermission, "sender_notification_permission",
         "senderNotificationPermission"},
    });

}  // namespace

std::string_view wire(PushRuleKind kind) { return kKinds.wire(kind); }

std::string toString(PushRuleKind kind) { return kKinds.toString(kind); }

template <>
std::optional<PushRuleKind> fromWire<PushRuleKind>(std::string_view text) {
  return kKinds.fromWire(text);
}

// Converting back takes the wire spelling, not the member name: eventMatch gives "event_match"
// here and "PushRuleConditions.eventMatch" from toString, and only "event_match" reads back.
std::string_view wire(PushRuleConditions kind) { return kConditions.wire(kind); }

std::string toString(PushRuleConditions kind) { return kConditions.toString(kind); }

template <>
std::optional<PushRuleConditions> fromWire<PushRuleConditions>(std::string_view text) {
  // Text that matches no row gives an empty optional, so a caller must check the result before
  // using it.
  return kConditions.fromWire(text);
}

}  // namespace matrix
