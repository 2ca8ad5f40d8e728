/*
 * Serves room list data from maps held by the object, with handlers that capture this. Tags, room
 * account data and push rules are mostly written by clients: a handler updates its map, then
 * passes the content to setAccountData(), and the getters let a test read the map back. Directory
 * entries, aliases and typing users come from the test instead, and the handlers and the sync
 * section look them up when asked.
 */
#include "tests/support/stateful_homeserver_room_data.hpp"

#include <algorithm>

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kClient = "/_matrix/client/v3";

Answer ok(const json& body = json::object()) { return Answer::json(200, body); }

Answer forbidden(const std::string& message) { return StatefulHomeserver::error(403, "M_FORBIDDEN", message); }

// Ignores case by lowering both strings byte by byte. An empty part is found at position 0, so it
// matches every text. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 can become.
bool contains(const std::string& text, const std::string& part) {
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

}  // namespace

FakeRoomDataEndpoints::FakeRoomDataEndpoints(StatefulHomeserver& server) : server_(server) {
  using Auth = StatefulHomeserver::Auth;
  // A std::string, so that + can join it with the literal paths below; two character pointers
  // cannot be added.
  const std::string client = kClient;

  const auto tagChange = [this](FakeCall& call, bool add) {
    if (call.args[0] != call.session.userId) return forbidden("Cannot set tags for other users");
    if (add && !call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Content not JSON.");
    auto& tags = tags_[{call.args[0], call.args[1]}];
    // A first change for this user and room finds a fresh null value. Making it an object lets
    // erase() work by key, which throws on null, and lets a DELETE of an unknown tag succeed with
    // an empty tag set.
    if (!tags.is_object()) tags = json::object();
    if (add) {
      tags[call.args[2]] = call.body;
    } else {
      tags.erase(call.args[2]);
    }
    // Passes on the whole tag set, not just the changed tag, because one "m.tag" content holds all
    // tags of the room.
    server_.setAccountData(FakeUser{call.args[0]}, "m.tag", {{"tags", tags}}, FakeRoom{call.args[1]});
    return ok();
  };
  // The handlers copy tagChange, since the local lambda is gone once the constructor returns.
  server_.addEndpoint("PUT", client + "/user/*/rooms/*/tags/*", Auth::required,
                      [tagChange](FakeCall& call) { return tagChange(call, true); });
  server_.addEndpoint("DELETE", client + "/user/*/rooms/*/tags/*", Auth::required,
                      [tagChange](FakeCall& call) { return tagChange(call, false); });
  server_.addEndpoint("PUT", client + "/user/*/rooms/*/account_data/*", Auth::required, [this](FakeCall& call) {
    if (call.args[0] != call.session.userId) return forbidden("Cannot add account data for other users.");
    if (!call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Content not JSON.");
    roomData_[{call.args[0], call.args[1], call.args[2]}] = call.body;
    server_.setAccountData(FakeUser{call.args[0]}, call.args[2], call.body, FakeRoom{call.args[1]});
    return ok();
  });

  // Rules of the kinds "room" and "override", by id; what a client mutes with.
  const auto ruleChange = [this](FakeCall& call, bool add) {
    // Built on first use as {"global": {kind: [rules]}}, with the kind taken from the first
    // wildcard and the rule id from the second.
    auto& rules = pushRules_[call.session.userId];
    if (!rules.is_object()) rules = {{"global", json::object()}};
    auto& kind = rules["global"][call.args[0]];
    if (!kind.is_array()) kind = json::array();
    const auto& id = call.args[1];
    const auto before = kind.size();
    // Runs for PUT as well as DELETE, so that an id occurs once per kind. With rules [a, b], a PUT
    // of a removes the old a and appends the new one, giving [b, a]. A DELETE of c leaves the size
    // at 2, which is how the unknown rule is noticed and answered with 404.
    kind.erase(std::remove_if(kind.begin(), kind.end(), [&](const json& rule) { return rule.value("rule_id", "") == id; }),
               kind.end());
    if (!add && kind.size() == before) return StatefulHomeserver::error(404, "M_NOT_FOUND", "Unknown rule");
    if (add) {
      json rule = {{"rule_id", id},
                   {"actions", call.body.value("actions", json::array())},
                   {"default", false},
                   {"enabled", true}};
      // Copied just when the client sent them, so that a rule without conditions does not gain a
      // null member.
      if (call.body.contains("conditions")) rule["conditions"] = call.body["conditions"];
      kind.push_back(std::move(rule));
    }
    server_.setAccountData(FakeUser{call.session.userId}, "m.push_rules", rules);
    return ok();
  };
  server_.addEndpoint("PUT", client + "/pushrules/global/*/*", Auth::required,
                      [ruleChange](FakeCall& call) { return ruleChange(call, true); });
  server_.addEndpoint("DELETE", client + "/pushrules/global/*/*", Auth::required,
                      [ruleChange](FakeCall& call) { return ruleChange(call, false); });

  // An empty term lists everything published. There is no paging, so the estimate equals the
  // number of rooms in the chunk.
  const auto publicRooms = [this](const std::string& term) {
    json chunk = json::array();
    for (const auto& entry : published_) {
      if (term.empty() || contains(entry.value("name", ""), term)) chunk.push_back(entry);
    }
    return ok({{"chunk", chunk}, {"total_room_count_estimate", chunk.size()}});
  };
  server_.addEndpoint("POST", client + "/publicRooms", Auth::required, [publicRooms](FakeCall& call) {
    std::string term;
    if (call.body.is_object() && call.body.contains("filter")) term = call.body["filter"].value("generic_search_term", "");
    return publicRooms(term);
  });
  server_.addEndpoint("GET", client + "/directory/room/*", Auth::none, [this](FakeCall& call) {
    const auto found = aliases_.find(call.args[0]);
    if (found == aliases_.end()) {
      return StatefulHomeserver::error(404, "M_NOT_FOUND", "Room alias " + call.args[0] + " not found");
    }
    return ok({{"room_id", found->second}, {"servers", {server_.serverName()}}});
  });
  server_.addEndpoint("POST", client + "/user_directory/search", Auth::required, [this](FakeCall& call) {
    const std::string term = call.body.is_object() ? call.body.value("search_term", "") : "";
    json results = json::array();
    // A missing search term becomes an empty string, which contains() finds in every entry, so the
    // whole directory is returned.
    for (const auto& [id, name] : directory_) {
      if (contains(id, term) || contains(name, term)) results.push_back({{"user_id", id}, {"display_name", name}});
    }
    return ok({{"limited", false}, {"results", results}});
  });

  server_.addSyncSection([this](const FakeSession&, std::optional<std::int64_t> since, json& answer) {
    for (const auto& [roomId, typing] : typing_) {
      // Typing set at position 12 is skipped for since 12 and sent for since 11 or for a sync
      // without since.
      if (since && typing.second <= *since) continue;
      answer["rooms"]["join"][roomId]["ephemeral"]["events"].push_back(
          {{"type", "m.typing"}, {"content", {{"user_ids", typing.first}}}});
    }
  });
}

// Unset tags read as an empty object, while the getters for push rules and room account data
// return null in that case.
json FakeRoomDataEndpoints::tags(const FakeUser& user, const FakeRoom& room) const {
  const auto found = tags_.find({user.id, room.id});
  return found == tags_.end() ? json::object() : found->second;
}

// Replaces the whole tag set, unlike the PUT endpoint, which changes one tag. The map takes a copy
// first because the value is moved away on the next line.
void FakeRoomDataEndpoints::setTags(const FakeUser& user, const FakeRoom& room, json tags) {
  tags_[{user.id, room.id}] = tags;
  server_.setAccountData(user, "m.tag", {{"tags", std::move(tags)}}, room);
}

json FakeRoomDataEndpoints::pushRules(const FakeUser& user) const {
  const auto found = pushRules_.find(user.id);
  return found == pushRules_.end() ? json() : found->second;
}

json FakeRoomDataEndpoints::roomAccountData(const FakeUser& user, const FakeRoom& room, const std::string& type) const {
  const auto found = roomData_.find({user.id, room.id, type});
  return found == roomData_.end() ? json() : found->second;
}

// Publishing a room twice lists it twice. An alias is listed and also made resolvable, and if it
// was in use it now points to this room.
void FakeRoomDataEndpoints::publish(const FakeRoom& room, std::string name, std::optional<std::string> alias) {
  json entry = {{"room_id", room.id},      {"name", std::move(name)}, {"num_joined_members", 1},
                {"guest_can_join", false}, {"world_readable", false}};
  if (alias) {
    entry["canonical_alias"] = *alias;
    aliases_[*alias] = room.id;
  }
  published_.push_back(std::move(entry));
}

void FakeRoomDataEndpoints::addAlias(std::string alias, const FakeRoom& room) { aliases_[std::move(alias)] = room.id; }

void FakeRoomDataEndpoints::addToUserDirectory(const FakeUser& user, std::string displayName) {
  directory_.emplace_back(user.id, std::move(displayName));
}

// Replaces the room's former list, so a sync gets the latest state and not the steps between. An
// empty list is stored and sent too, which tells clients that typing stopped. The new position is
// what lets it pass the since check.
void FakeRoomDataEndpoints::setTyping(const FakeRoom& room, const std::vector<FakeUser>& users) {
  std::vector<std::string> ids;
  for (const auto& user : users) ids.push_back(user.id);
  typing_[room.id] = {std::move(ids), server_.bumpStream()};
  server_.changed();
}

}  // namespace tandrel::testing
