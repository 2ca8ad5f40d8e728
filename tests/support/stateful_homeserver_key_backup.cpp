/*
 * Keeps key backups in memory and answers the room_keys requests from them. The handlers set up in
 * the constructor and the public methods work on the same versions_ map, so what a test creates or
 * deletes directly shows in the next request, and the other way round. A deleted version stays in
 * the map with a flag, and find() and currentVersion() pass over it. Uploads are checked against
 * the current version, while reads may name an older one that is not deleted. The etag of a
 * version moves only when an upload changes a stored session.
 */
#include "tests/support/stateful_homeserver_key_backup.hpp"

#include <stdexcept>

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kBackup = "/_matrix/client/v3/room_keys";

Answer notFound(const std::string& message) { return StatefulHomeserver::error(404, "M_NOT_FOUND", message); }

// The whole text has to be a number: "12" gives 12, but for "12a" stoll stops after two of three
// characters and the result is empty. Empty, non-numeric and overflowing text makes stoll throw,
// which ends in the same empty result, so callers treat all of these as an unknown version.
std::optional<std::int64_t> versionNumber(const std::string& text) {
  try {
    std::size_t used = 0;
    const auto number = std::stoll(text, &used);
    if (used == text.size()) return number;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A missing or non-integer field counts as 0, so comparing two records does not throw over it.
std::int64_t integer(const json& data, const char* key) {
  const auto found = data.find(key);
  return found != data.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Whether `next` is to replace `held` under the Matrix rules.
bool better(const json& next, const json& held) {
  const bool nextVerified = next.value("is_verified", false);
  const bool heldVerified = held.value("is_verified", false);
  // Verification outranks the numbers: an unverified copy starting at index 0 does not replace a
  // verified one starting at index 50.
  if (nextVerified != heldVerified) return nextVerified;
  const auto nextFirst = integer(next, "first_message_index");
  const auto heldFirst = integer(held, "first_message_index");
  if (nextFirst != heldFirst) return nextFirst < heldFirst;
  // Strictly fewer, so a copy equal in all three points is not better, and sending the same
  // session twice changes nothing.
  return integer(next, "forwarded_count") < integer(held, "forwarded_count");
}

// Each contains() has to come before its operator[], which on a const object may not be used with
// a missing key. The boolean check also matters to better(), whose value() call would throw on an
// "is_verified" of another type.
bool validSession(const json& data) {
  return data.is_object() && data.contains("first_message_index") && data["first_message_index"].is_number_integer() &&
         data.contains("forwarded_count") && data["forwarded_count"].is_number_integer() &&
         data.contains("is_verified") && data["is_verified"].is_boolean() && data.contains("session_data") &&
         data["session_data"].is_object();
}

}  // namespace

// The handlers capture this, so the object must stay at its address for as long as the server may
// call them.
FakeKeyBackup::FakeKeyBackup(StatefulHomeserver& server) : server_(server) {
  using Auth = StatefulHomeserver::Auth;
  const std::string backup = kBackup;
  server_.addEndpoint("POST", backup + "/version", Auth::required, [this](FakeCall& call) { return create(call); });
  server_.addEndpoint("GET", backup + "/version", Auth::required, [this](FakeCall& call) { return current(call); });
  server_.addEndpoint("GET", backup + "/version/*", Auth::required, [this](FakeCall& call) { return byId(call); });
  server_.addEndpoint("DELETE", backup + "/version/*", Auth::required,
                      [this](FakeCall& call) { return remove(call); });
  server_.addEndpoint("PUT", backup + "/keys", Auth::required, [this](FakeCall& call) { return put(call); });
  // One handler serves all three depths and tells them apart by the number of wildcard arguments:
  // none for everything, one for a room, two for a session.
  for (const auto* path : {"/keys", "/keys/*", "/keys/*/*"}) {
    server_.addEndpoint("GET", backup + path, Auth::required, [this](FakeCall& call) { return get(call); });
  }
}

std::string FakeKeyBackup::createVersion(const std::string& userId, json authData, std::string algorithm) {
  // The counter is shared by all users and raised before use. If Alice creates a version, then
  // Bob, then Alice again, they get "1", "2" and "3". A user's later version thus has the higher
  // number, which currentVersion() relies on.
  const auto number = ++lastVersion_;
  versions_[userId][number] = Version{std::move(algorithm), std::move(authData), {}, 0, false};
  return std::to_string(number);
}

// Throws when there is nothing to delete, be it an unknown, malformed or already deleted version,
// so a mistake in a test shows at once. The record is only flagged and its number is not given out
// again.
void FakeKeyBackup::deleteVersion(const std::string& userId, const std::string& version) {
  const auto number = versionNumber(version);
  auto& versions = versions_[userId];
  const auto found = number ? versions.find(*number) : versions.end();
  if (found == versions.end() || found->second.deleted) throw std::logic_error("No backup version " + version);
  found->second.deleted = true;
}

std::optional<std::string> FakeKeyBackup::currentVersion(const std::string& userId) const {
  const auto user = versions_.find(userId);
  if (user == versions_.end()) return std::nullopt;
  // Walks from the highest number down. With versions 1 and 3 where 3 is deleted, version 1 is
  // current again.
  for (auto version = user->second.rbegin(); version != user->second.rend(); ++version) {
    if (!version->second.deleted) return std::to_string(version->first);
  }
  return std::nullopt;
}

// Null for an unknown user, a malformed number, an unknown version or a deleted one. The pointer
// leads into the map itself and stays good while other versions are added, since map nodes do not
// move.
const FakeKeyBackup::Version* FakeKeyBackup::find(const std::string& userId, const std::string& version) const {
  const auto user = versions_.find(userId);
  const auto number = versionNumber(version);
  if (user == versions_.end() || !number) return nullptr;
  const auto found = user->second.find(*number);
  return found == user->second.end() || found->second.deleted ? nullptr : &found->second;
}

std::optional<json> FakeKeyBackup::versionRecord(const std::string& userId, const std::string& version) const {
  const auto* held = find(userId, version);
  if (!held) return std::nullopt;
  return describe(version, *held);
}

std::map<std::string, std::map<std::string, json>> FakeKeyBackup::sessions(const std::string& userId,
                                                                          const std::string& version) const {
  const auto* held = find(userId, version);
  return held ? held->sessions : std::map<std::string, std::map<std::string, json>>{};
}

std::size_t FakeKeyBackup::countOf(const Version& version) {
  std::size_t count = 0;
  for (const auto& [roomId, sessions] : version.sessions) count += sessions.size();
  return count;
}

std::size_t FakeKeyBackup::count(const std::string& userId, const std::string& version) const {
  const auto* held = find(userId, version);
  return held ? countOf(*held) : 0;
}

// The etag goes out as a string but the count as a number. The count is added up from the sessions
// on each call, so it cannot drift from what is stored.
json FakeKeyBackup::describe(const std::string& version, const Version& held) const {
  return {{"algorithm", held.algorithm},
          {"auth_data", held.authData},
          {"count", countOf(held)},
          {"etag", std::to_string(held.etag)},
          {"version", version}};
}

Answer FakeKeyBackup::create(FakeCall& call) {
  // value() throws on anything but an object, hence the test first. A missing field becomes null
  // and fails the type checks below, which also guarantee that algorithm converts to a string.
  const auto algorithm = call.body.is_object() ? call.body.value("algorithm", json()) : json();
  const auto authData = call.body.is_object() ? call.body.value("auth_data", json()) : json();
  if (!algorithm.is_string() || !authData.is_object()) {
    return StatefulHomeserver::error(400, "M_BAD_JSON", "A backup version needs algorithm and auth_data");
  }
  return Answer::json(200, {{"version", createVersion(call.session.userId, authData, algorithm)}});
}

Answer FakeKeyBackup::current(FakeCall& call) const {
  const auto version = currentVersion(call.session.userId);
  if (!version) return notFound("No current backup version");
  // find() cannot give null here, because currentVersion() just returned a version that exists and
  // is not deleted.
  return Answer::json(200, describe(*version, *find(call.session.userId, *version)));
}

Answer FakeKeyBackup::byId(FakeCall& call) const {
  const auto& version = call.args.at(0);
  const auto* held = find(call.session.userId, version);
  if (!held) return notFound("Unknown backup version");
  return Answer::json(200, describe(version, *held));
}

Answer FakeKeyBackup::remove(FakeCall& call) {
  const auto& version = call.args.at(0);
  // Looked up first because deleteVersion() throws for an unknown version, where a client should
  // get a 404.
  if (!find(call.session.userId, version)) return notFound("Unknown backup version");
  deleteVersion(call.session.userId, version);
  return Answer::json(200, json::object());
}

// Null also when the parameter is missing, so get() answers 404 in both cases.
const FakeKeyBackup::Version* FakeKeyBackup::requested(const FakeCall& call) const {
  const auto version = call.request.query("version");
  return version ? find(call.session.userId, *version) : nullptr;
}

// Checks the whole body before storing any of it, so one bad session in the last room leaves the
// backup, its etag and the uploads list as they were.
Answer FakeKeyBackup::put(FakeCall& call) {
  const auto version = call.request.query("version");
  if (!version) return StatefulHomeserver::error(400, "M_MISSING_PARAM", "Missing version");
  const auto current = currentVersion(call.session.userId);
  if (!current || *current != *version) {
    json extra = json::object();
    // Tells the client which version to use instead; left out when the user has no current
    // version.
    if (current) extra["current_version"] = *current;
    return StatefulHomeserver::error(403, "M_WRONG_ROOM_KEYS_VERSION", "Wrong backup version.", extra);
  }
  const auto rooms = call.body.is_object() ? call.body.value("rooms", json()) : json();
  if (!rooms.is_object()) return StatefulHomeserver::error(400, "M_BAD_JSON", "Missing rooms");
  for (const auto& [roomId, room] : rooms.items()) {
    const auto sessions = room.is_object() ? room.value("sessions", json()) : json();
    if (!sessions.is_object()) return StatefulHomeserver::error(400, "M_BAD_JSON", "Missing sessions");
    for (const auto& [sessionId, data] : sessions.items()) {
      if (!validSession(data)) return StatefulHomeserver::error(400, "M_BAD_JSON", "Bad session " + sessionId);
    }
  }
  auto& held = versions_[call.session.userId][*versionNumber(*version)];
  std::size_t taken = 0;
  bool changed = false;
  for (const auto& [roomId, room] : rooms.items()) {
    for (const auto& [sessionId, data] : room.at("sessions").items()) {
      // Counts every session sent, also those not kept because the held copy is as good or better.
      ++taken;
      auto& sessions = held.sessions[roomId];
      const auto known = sessions.find(sessionId);
      if (known != sessions.end() && !better(data, known->second)) continue;
      sessions[sessionId] = data;
      changed = true;
    }
  }
  // One step per upload, however many sessions changed. If three known sessions are sent and one
  // is better, the etag goes from 0 to 1, uploads gets 3 and the count stays the same.
  if (changed) ++held.etag;
  uploads.push_back(taken);
  return Answer::json(200, {{"count", countOf(held)}, {"etag", std::to_string(held.etag)}});
}

Answer FakeKeyBackup::get(FakeCall& call) const {
  const auto* held = requested(call);
  if (!held) return notFound("Unknown backup version");
  if (call.args.empty()) {
    json rooms = json::object();
    for (const auto& [roomId, sessions] : held->sessions) rooms[roomId] = {{"sessions", sessions}};
    return Answer::json(200, {{"rooms", rooms}});
  }
  const auto room = held->sessions.find(call.args.at(0));
  if (call.args.size() == 1) {
    // A room without sessions is answered with an empty object, whereas asking for a single
    // session that is not there gives a 404.
    return Answer::json(200, {{"sessions", room == held->sessions.end() ? json::object() : json(room->second)}});
  }
  if (room == held->sessions.end()) return notFound("No room_keys found");
  const auto session = room->second.find(call.args.at(1));
  if (session == room->second.end()) return notFound("No room_keys found");
  return Answer::json(200, session->second);
}

}  // namespace tandrel::testing
