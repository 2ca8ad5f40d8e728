// A room's notification mode, read from and written as its own rules in the
// global push rules.

#include <algorithm>
#include <utility>

#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/push_rule_evaluator.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Whether a rule does nothing once "dont_notify" and "coalesce" (each once)
// are taken from a copy of its actions.
bool silences(const PushRule& rule) {
  auto actions = rule.actions;
  for (const char* inert : {"dont_notify", "coalesce"}) {
    // Only the first match is removed, so a list with "dont_notify" twice keeps one and does not
    // count as silent. A rule with no actions from the start does.
    const auto found = std::find(actions.begin(), actions.end(), nlohmann::json(inert));
    if (found != actions.end()) actions.erase(found);
  }
  return actions.empty();
}

// The result points into the caller's vector and is good only while that vector is unchanged.
const PushRule* ruleFor(const std::optional<std::vector<PushRule>>& rules,
                        const std::string& roomId) {
  if (!rules) return nullptr;
  const auto found = std::find_if(rules->begin(), rules->end(),
                                  [&](const PushRule& rule) { return rule.ruleId == roomId; });
  return found == rules->end() ? nullptr : &*found;
}

// The room is taken by value so that the coroutine's own frame keeps it alive across the awaits.
Future<void> setPushRuleStateIn(std::shared_ptr<Room> room, PushRuleState wanted) {
  const auto current = room->pushRuleState();
  if (wanted == current) co_return;
  auto& client = room->client();
  // The old rule goes before the new one is written, because a silencing override left in place
  // would outrank a room rule when the mode is read back. If the later write fails, the old rule
  // is already gone.
  if (current == PushRuleState::dontNotify) {
    co_await client.deletePushRule(PushRuleKind::override, room->id);
  } else if (current == PushRuleState::mentionsOnly) {
    co_await client.deletePushRule(PushRuleKind::room, room->id);
  }
  switch (wanted) {
    // An override rule is not tied to a room by its id, so the condition on "room_id" confines it;
    // without it the rule would match events of other rooms too.
    case PushRuleState::dontNotify: {
      PushCondition inRoom;
      inRoom.kind = "event_match";
      inRoom.key = "room_id";
      inRoom.pattern = room->id;
      co_await client.setPushRule(PushRuleKind::override, room->id, {},
                                  std::vector<PushCondition>{std::move(inRoom)});
      break;
    }
    // A room rule applies to the room its id names, so it needs no condition.
    case PushRuleState::mentionsOnly:
      co_await client.setPushRule(PushRuleKind::room, room->id, {});
      break;
    // Notifying is the absence of both silencing rules, and the deletion above has already brought
    // that about.
    case PushRuleState::notify:
      break;
  }
}

}  // namespace

PushRuleState Room::pushRuleState() const { return pushRuleState(client().globalPushRules()); }

PushRuleState Room::pushRuleState(const std::optional<PushRuleSet>& rules) const {
  if (!rules) return PushRuleState::notify;
  // The override is checked first because it outranks the room rule: with both silencing, the mode
  // is dontNotify. A rule that still has an effective action, such as "notify", is passed over.
  if (const auto* override = ruleFor(rules->override, id); override && silences(*override)) {
    return PushRuleState::dontNotify;
  }
  const auto* roomRule = ruleFor(rules->room, id);
  return roomRule && silences(*roomRule) ? PushRuleState::mentionsOnly : PushRuleState::notify;
}

Future<void> Room::setPushRuleState(PushRuleState state) {
  return client().scope().run(
      [room = shared_from_this(), state] { return setPushRuleStateIn(room, state); });
}

}  // namespace matrix
