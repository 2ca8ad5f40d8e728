#include "matrix/api/generated/api.hpp"

#include "matrix/api/generated/endpoint_helpers.hpp"

namespace matrix {
namespace {

using endpoint::Call;

// Every membership call is a POST with a JSON object body.
Call post(std::vector<std::string> segments,
          std::optional<nlohmann::ordered_json> body = nlohmann::ordered_json::object()) {
  return {.method = "POST", .segments = std::move(segments), .body = std::move(body)};
}

std::vector<std::string> roomPath(std::string roomId, const char* action) {
  return {"_matrix", "client", "v3", "rooms", std::move(roomId), action};
}

// A body of one key with a text value.
nlohmann::ordered_json only(const char* key, std::string value) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body[key] = std::move(value);
  return body;
}

}  // namespace

async::Future<std::string> Api::createRoom(std::optional<std::vector<StateEvent>> initialState,
                                           std::optional<nlohmann::json> powerLevelContentOverride,
                                           CreateRoomPreset preset,
                                           CreateRoomArguments arguments) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (arguments.creationContent) body["creation_content"] = *arguments.creationContent;
  if (initialState) {
    auto& events = body["initial_state"] = nlohmann::ordered_json::array();
    for (const auto& event : *initialState) events.push_back(event.toJson());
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
  return endpoint::textAt(
      endpoint::send(*this, post({"_matrix", "client", "v3", "createRoom"}, std::move(body))),
      "room_id");
}

async::Future<std::string> Api::upgradeRoom(std::string roomId, std::string newVersion) const {
  return endpoint::textAt(endpoint::send(*this, post(roomPath(std::move(roomId), "upgrade"),
                                                     only("new_version", std::move(newVersion)))),
                          "replacement_room");
}

async::Future<std::string> Api::joinRoom(std::string roomIdOrAlias,
                                         std::optional<std::vector<std::string>> via) const {
  auto call = post({"_matrix", "client", "v3", "join", std::move(roomIdOrAlias)});
  call.query = EndpointQuery().list("via", via);
  return endpoint::textAt(endpoint::send(*this, std::move(call)), "room_id");
}

async::Future<std::string> Api::joinRoomById(std::string roomId) const {
  return endpoint::textAt(endpoint::send(*this, post(roomPath(std::move(roomId), "join"))),
                          "room_id");
}

async::Future<std::string> Api::knockRoom(std::string roomIdOrAlias) const {
  auto call = post({"_matrix", "client", "v3", "knock", std::move(roomIdOrAlias)});
  call.query = EndpointQuery();
  return endpoint::textAt(endpoint::send(*this, std::move(call)), "room_id");
}

async::Future<void> Api::leaveRoom(std::string roomId) const {
  return endpoint::nothing(endpoint::send(*this, post(roomPath(std::move(roomId), "leave"))));
}

async::Future<void> Api::forgetRoom(std::string roomId) const {
  return endpoint::nothing(
      endpoint::send(*this, post(roomPath(std::move(roomId), "forget"), std::nullopt)));
}

async::Future<void> Api::inviteUser(std::string roomId, std::string userId) const {
  return endpoint::nothing(endpoint::send(
      *this, post(roomPath(std::move(roomId), "invite"), only("user_id", std::move(userId)))));
}

async::Future<void> Api::kick(std::string roomId, std::string userId) const {
  return endpoint::nothing(endpoint::send(
      *this, post(roomPath(std::move(roomId), "kick"), only("user_id", std::move(userId)))));
}

async::Future<void> Api::ban(std::string roomId, std::string userId) const {
  return endpoint::nothing(endpoint::send(
      *this, post(roomPath(std::move(roomId), "ban"), only("user_id", std::move(userId)))));
}

async::Future<void> Api::unban(std::string roomId, std::string userId) const {
  return endpoint::nothing(endpoint::send(
      *this, post(roomPath(std::move(roomId), "unban"), only("user_id", std::move(userId)))));
}

async::Future<void> Api::reportRoom(std::string roomId, std::string reason) const {
  return endpoint::nothing(endpoint::send(
      *this, post(roomPath(std::move(roomId), "report"), only("reason", std::move(reason)))));
}

async::Future<void> Api::reportEvent(std::string roomId, std::string eventId,
                                     std::string reason) const {
  auto segments = roomPath(std::move(roomId), "report");
  segments.push_back(std::move(eventId));
  return endpoint::nothing(
      endpoint::send(*this, post(std::move(segments), only("reason", std::move(reason)))));
}

async::Future<nlohmann::json> Api::reportUser(std::string userId, std::string reason) const {
  return endpoint::object(
      endpoint::send(*this, post({"_matrix", "client", "v3", "users", std::move(userId), "report"},
                                 only("reason", std::move(reason)))));
}

}  // namespace matrix
