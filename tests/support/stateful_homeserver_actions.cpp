/*
 * Adds the ban, kick, unban and forget endpoints to a stateful homeserver, using only its public
 * interface. The handlers keep no state of their own: each request reads the room's timeline
 * afresh and derives memberships and power levels from the newest matching state events. Ban, kick
 * and unban share changeMembership, which differs per endpoint in the level it needs, the
 * memberships it starts from and the one it ends in. An accepted change goes back through
 * sendState as a member event, so the next request sees it.
 */
#include "tests/support/stateful_homeserver_actions.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tandrel::testing {

namespace {

using nlohmann::json;

constexpr const char* kClient = "/_matrix/client/v3";

// The newest state event of this type and key as the server holds it, or
// null; also null for a room the server does not know.
json currentState(const StatefulHomeserver& hs, const std::string& roomId, const std::string& type,
                  const std::string& stateKey) {
  // Searching from the end makes the first match the current state; older events of the same type
  // and key are superseded.
  const auto events = hs.timeline(FakeRoom{roomId});
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->value("type", "") == type && it->contains("state_key") &&
        (*it)["state_key"] == stateKey) {
      return *it;
    }
  }
  return nullptr;
}

// The create event stands for the room's existence, so callers can answer 404 before they look at
// memberships.
bool knowsRoom(const StatefulHomeserver& hs, const std::string& roomId) {
  return !currentState(hs, roomId, "m.room.create", "").is_null();
}

// Empty when the user has no member event at all, which is distinct from "leave": a ban accepts
// both, a kick neither.
std::string membership(const StatefulHomeserver& hs, const std::string& roomId,
                       const std::string& userId) {
  const auto member = currentState(hs, roomId, "m.room.member", userId);
  return member.is_null() ? "" : member["content"].value("membership", "leave");
}

// The user's own entry wins over "users_default", and 0 applies when both are absent. Expects a
// power levels event, not null.
std::int64_t levelOf(const json& powerLevels, const std::string& userId) {
  const auto& content = powerLevels["content"];
  if (content.contains("users") && content["users"].is_object() &&
      content["users"].contains(userId)) {
    return content["users"][userId].get<std::int64_t>();
  }
  return content.value("users_default", std::int64_t{0});
}

// A membership change of `target` by the caller, refused as the server
// refuses it: the room unknown, the caller not in it or not powerful enough,
// the target not in a membership it may leave.
Answer changeMembership(StatefulHomeserver& hs, FakeCall& call, const char* levelKey,
                        const std::vector<std::string>& from, const std::string& to) {
  const auto& roomId = call.args.at(0);
  if (!knowsRoom(hs, roomId)) {
    return StatefulHomeserver::error(404, "M_NOT_FOUND", "Unknown room " + roomId);
  }
  if (!call.body.is_object() || !call.body.contains("user_id") ||
      !call.body["user_id"].is_string()) {
    return StatefulHomeserver::error(400, "M_MISSING_PARAM", "Missing user_id");
  }
  const std::string target = call.body["user_id"];
  const auto& sender = call.session.userId;
  if (membership(hs, roomId, sender) != "join") {
    return StatefulHomeserver::error(403, "M_FORBIDDEN",
                                     "User " + sender + " not in room " + roomId);
  }
  const auto levels = currentState(hs, roomId, "m.room.power_levels", "");
  // A room without a power levels event needs 50 while everyone has 0, so the change is refused.
  const auto needed =
      levels.is_null() ? std::int64_t{50} : levels["content"].value(levelKey, std::int64_t{50});
  const auto own = levels.is_null() ? std::int64_t{0} : levelOf(levels, sender);
  const auto theirs = levels.is_null() ? std::int64_t{0} : levelOf(levels, target);
  // The caller must outrank another user strictly. With 50 needed, 100 against 50 passes but 50
  // against 50 is refused. Acting on oneself skips the comparison and needs only the level.
  if (own < needed || (target != sender && own <= theirs)) {
    return StatefulHomeserver::error(403, "M_FORBIDDEN", "You don't have permission to do that");
  }
  const auto current = membership(hs, roomId, target);
  if (std::find(from.begin(), from.end(), current) == from.end()) {
    return StatefulHomeserver::error(403, "M_FORBIDDEN",
                                     target + " is not in a membership that allows this");
  }
  // Sent last, once the checks have passed, because sendState throws on what the server would
  // refuse instead of giving an error answer.
  hs.sendState(FakeRoom{roomId}, FakeUser{sender}, "m.room.member", target,
               {{"membership", to}});
  return Answer::json(200, json::object());
}

}  // namespace

void installActionEndpoints(StatefulHomeserver& hs) {
  using Auth = StatefulHomeserver::Auth;
  const std::string client = kClient;
  hs.addEndpoint("POST", client + "/rooms/*/ban", Auth::required, [&hs](FakeCall& call) {
    // "ban" is missing from the list, so banning someone twice gives 403.
    return changeMembership(hs, call, "ban", {"", "join", "invite", "leave", "knock"}, "ban");
  });
  hs.addEndpoint("POST", client + "/rooms/*/kick", Auth::required, [&hs](FakeCall& call) {
    return changeMembership(hs, call, "kick", {"join", "invite", "knock"}, "leave");
  });
  hs.addEndpoint("POST", client + "/rooms/*/unban", Auth::required, [&hs](FakeCall& call) {
    // Unban uses the "ban" level and ends in "leave", so the user is not back in the room and has
    // to join again.
    return changeMembership(hs, call, "ban", {"ban"}, "leave");
  });
  hs.addEndpoint("POST", client + "/rooms/*/forget", Auth::required, [&hs](FakeCall& call) {
    const auto& roomId = call.args.at(0);
    if (!knowsRoom(hs, roomId)) {
      return StatefulHomeserver::error(404, "M_NOT_FOUND", "Unknown room " + roomId);
    }
    const auto current = membership(hs, roomId, call.session.userId);
    // Only a joined or invited caller is refused; one who left, was banned or was never a member
    // gets 200.
    if (current == "join" || current == "invite") {
      return StatefulHomeserver::error(400, "M_UNKNOWN",
                                       "User " + call.session.userId + " is in room " + roomId);
    }
    return Answer::json(200, json::object());
  });
}

}  // namespace tandrel::testing
