/*
 * Sends the room membership calls, along with room creation, upgrades and reports. Most calls go
 * through roomAction, which guarantees a JSON body, or through userAction, which names one target
 * user. Calls that end up in a room return the id from the answer through roomIdOf, so a caller
 * that passed an alias learns the real room id. The remaining calls return nothing once the answer
 * has arrived, except reportUser, which hands back the whole answer object.
 */
#include "matrix/api/generated/api.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

// Every membership call but forgetRoom sends a JSON object, empty by default.
Endpoint roomAction(EndpointPathOf<std::string> path, const std::string& roomId,
                    nlohmann::ordered_json body = nlohmann::ordered_json::object()) {
  // Only the path and body are set here, so callers can still chain a query before send. With the
  // default body the request carries "{}" rather than no body.
  return Endpoint::post(path, roomId).body(std::move(body));
}

// "invite", "kick", "ban" and "unban" on the room: {"user_id": ...} and no
// reason. The API object is used only before the call is sent.
async::Future<void> userAction(const Api& api, std::string_view action, std::string roomId,
                               std::string userId) {
  // The action fills the second placeholder: "kick" on "!room:x" gives "rooms/!room%3Ax/kick". It
  // is a string_view held across the await, so callers must pass text that outlives the call, as
  // the literals below do. The ids are taken by value, so the coroutine owns them.
  co_await Endpoint::post("_matrix/client/v3/rooms/{}/{}", roomId, action)
      .body({{"user_id", std::move(userId)}})
      .send(api);
}

// The required read makes an answer without "room_id" an error instead of an empty id.
std::string roomIdOf(const nlohmann::json& answer) {
  return readRequired<std::string>(answer, "room_id");
}

}  // namespace

async::Future<std::string> Api::createRoom(std::optional<std::vector<StateEvent>> initialState,
                                           std::optional<nlohmann::json> powerLevelContentOverride,
                                           CreateRoomPreset preset,
                                           CreateRoomArguments arguments) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (arguments.creationContent) body["creation_content"] = *arguments.creationContent;
  // An absent list leaves "initial_state" out, while an empty one is sent as [].
  if (initialState) {
    // The reference points into the body. An ordered_json keeps its members in a vector, so adding
    // another key could move them and leave the reference dangling; fill the array before touching
    // the body again.
    auto& events = body["initial_state"] = nlohmann::ordered_json::array();
    for (const auto& event : *initialState) events.push_back(record::write(event));
  }
  if (arguments.invite) body["invite"] = *arguments.invite;
  if (arguments.isDirect) body["is_direct"] = *arguments.isDirect;
  if (arguments.name) body["name"] = *arguments.name;
  if (powerLevelContentOverride) {
    body["power_level_content_override"] = *powerLevelContentOverride;
  }
  body["preset"] = wire(preset);
  if (arguments.roomAliasName) body["room_alias_name"] = *arguments.roomAliasName;
  if (arguments.visibility) body["visibility"] = wire(*arguments.visibility);
  co_return roomIdOf(
      co_await Endpoint::post("_matrix/client/v3/createRoom").body(std::move(body)).send(*this));
}

async::Future<std::string> Api::upgradeRoom(std::string roomId, std::string newVersion) const {
  // The braces build an object, not an array: nlohmann reads a list of pairs that start with a
  // string as key and value, so version "11" gives {"new_version":"11"}.
  const nlohmann::json answer = co_await roomAction("_matrix/client/v3/rooms/{}/upgrade", roomId,
                                                    {{"new_version", std::move(newVersion)}})
                                    .send(*this);
  co_return readRequired<std::string>(answer, "replacement_room");
}

async::Future<std::string> Api::joinRoom(std::string roomIdOrAlias,
                                         std::optional<std::vector<std::string>> via) const {
  // Each server becomes its own parameter, so {"a", "b"} gives "via=a&via=b". Without servers the
  // query is empty but still set.
  co_return roomIdOf(co_await roomAction("_matrix/client/v3/join/{}", roomIdOrAlias)
                         .query(EndpointQuery().list("via", via))
                         .send(*this));
}

async::Future<std::string> Api::joinRoomById(std::string roomId) const {
  co_return roomIdOf(co_await roomAction("_matrix/client/v3/rooms/{}/join", roomId).send(*this));
}

async::Future<std::string> Api::knockRoom(std::string roomIdOrAlias) const {
  // The empty query is deliberate: it keeps the "?" at the end of the address.
  co_return roomIdOf(co_await roomAction("_matrix/client/v3/knock/{}", roomIdOrAlias)
                         .query(EndpointQuery())
                         .send(*this));
}

async::Future<void> Api::leaveRoom(std::string roomId) const {
  co_await roomAction("_matrix/client/v3/rooms/{}/leave", roomId).send(*this);
}

async::Future<void> Api::forgetRoom(std::string roomId) const {
  // Goes straight to Endpoint::post because roomAction would add a "{}" body, which this call does
  // not send.
  co_await Endpoint::post("_matrix/client/v3/rooms/{}/forget", roomId).send(*this);
}

async::Future<void> Api::inviteUser(std::string roomId, std::string userId) const {
  // Not a coroutine: the future of userAction is passed on as it is. The same holds for kick, ban
  // and unban.
  return userAction(*this, "invite", std::move(roomId), std::move(userId));
}

async::Future<void> Api::kick(std::string roomId, std::string userId) const {
  return userAction(*this, "kick", std::move(roomId), std::move(userId));
}

async::Future<void> Api::ban(std::string roomId, std::string userId) const {
  return userAction(*this, "ban", std::move(roomId), std::move(userId));
}

async::Future<void> Api::unban(std::string roomId, std::string userId) const {
  return userAction(*this, "unban", std::move(roomId), std::move(userId));
}

async::Future<void> Api::reportRoom(std::string roomId, std::string reason) const {
  // An empty reason is still sent, as {"reason":""}.
  co_await roomAction("_matrix/client/v3/rooms/{}/report", roomId, {{"reason", reason}})
      .send(*this);
}

async::Future<void> Api::reportEvent(std::string roomId, std::string eventId,
                                     std::string reason) const {
  co_await Endpoint::post("_matrix/client/v3/rooms/{}/report/{}", roomId, eventId)
      .body({{"reason", reason}})
      .send(*this);
}

async::Future<nlohmann::json> Api::reportUser(std::string userId, std::string reason) const {
  // The answer is returned whole, so answerObject checks its kind first: {} passes, while [] or a
  // string throws TypeError.
  co_return answerObject(co_await Endpoint::post("_matrix/client/v3/users/{}/report", userId)
                             .body({{"reason", reason}})
                             .send(*this));
}

}  // namespace matrix
