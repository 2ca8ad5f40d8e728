/*
 * Sends the requests for room aliases, the public room directory, space hierarchies, user search,
 * profiles, presence, account data and room tags. Each method is a coroutine that fills the path's
 * placeholders in argument order, adds a query or body where needed and awaits the send. Answers
 * are then dropped, read into a record, passed on as a JSON object or, for aliases and visibility,
 * checked field by field. The methods are const and keep nothing between calls, so this code
 * imposes no order on them.
 */
#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/record.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

// Sent without the access token, unlike setting or deleting an alias on the same path.
async::Future<GetRoomIdByAliasResponse> Api::getRoomIdByAlias(std::string roomAlias) const {
  co_return record::read<GetRoomIdByAliasResponse>(
      co_await Endpoint::get("_matrix/client/v3/directory/room/{}", roomAlias)
          .auth(AuthMode::none)
          .send(*this));
}

// The alias names the resource in the path, and the room it should point to goes in the body. Both
// are plain strings, so swapping them would still compile.
async::Future<void> Api::setRoomAlias(std::string roomAlias, std::string roomId) const {
  co_await Endpoint::put("_matrix/client/v3/directory/room/{}", roomAlias)
      .body({{"room_id", std::move(roomId)}})
      .send(*this);
}

async::Future<void> Api::deleteRoomAlias(std::string roomAlias) const {
  co_await Endpoint::del("_matrix/client/v3/directory/room/{}", roomAlias).send(*this);
}

async::Future<std::vector<std::string>> Api::getLocalAliases(std::string roomId) const {
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/rooms/{}/aliases", roomId).send(*this);
  std::vector<std::string> aliases;
  for (const auto& alias : readRequired<JsonList>(answer, "aliases")) {
    // One wrong entry fails the whole call rather than being skipped: ["#a:x", 5] throws at the
    // second entry and the alias already collected is discarded. An empty array gives an empty
    // vector.
    if (!alias.is_string()) throw TypeError("Expected only texts under \"aliases\"");
    aliases.push_back(alias.get<std::string>());
  }
  co_return aliases;
}

// Has three outcomes: no "visibility" gives nullopt, a known text gives its enum value, and
// another text throws. A caller can thus tell "not stated" from "not understood".
async::Future<std::optional<Visibility>> Api::getRoomVisibilityOnDirectory(
    std::string roomId) const {
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/directory/list/room/{}", roomId)
          .auth(AuthMode::none)
          .send(*this);
  const auto text = readOptional<std::string>(answer, "visibility");
  if (!text) co_return std::nullopt;
  const auto visibility = fromWire<Visibility>(*text);
  // Without this check an unknown text would be returned as an empty optional and look the same as
  // a missing field.
  if (!visibility) throw TypeError("\"visibility\" is neither \"private\" nor \"public\"");
  co_return visibility;
}

async::Future<void> Api::setRoomVisibilityOnDirectory(std::string roomId,
                                                      Visibility visibility) const {
  co_await Endpoint::put("_matrix/client/v3/directory/list/room/{}", roomId)
      .body({{"visibility", wire(visibility)}})
      .send(*this);
}

// The server name goes into the query, while filter and limit go into the body.
async::Future<QueryPublicRoomsResponse> Api::queryPublicRooms(
    PublicRoomQueryFilter filter, std::optional<std::string> server,
    std::optional<std::int64_t> limit) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The filter is written even if the caller set nothing in it; limit gets a key only when it has
  // a value.
  body["filter"] = record::write(filter);
  if (limit) body["limit"] = *limit;
  co_return record::read<QueryPublicRoomsResponse>(
      co_await Endpoint::post("_matrix/client/v3/publicRooms")
          .query(EndpointQuery().text("server", std::move(server)))
          .body(std::move(body))
          .send(*this));
}

// Fetches one page. To go on, the caller passes the token from the previous answer as `from`. The
// depth of 2 and the inclusion of rooms that are not suggested are fixed here.
async::Future<GetSpaceHierarchyResponse> Api::getSpaceHierarchy(
    std::string roomId, std::optional<std::string> from) const {
  co_return record::read<GetSpaceHierarchyResponse>(
      co_await Endpoint::get("_matrix/client/v1/rooms/{}/hierarchy", roomId)
          .query(EndpointQuery()
                     .boolean("suggested_only", false)
                     .integer("max_depth", 2)
                     .text("from", std::move(from)))
          .send(*this));
}

async::Future<SearchUserDirectoryResponse> Api::searchUserDirectory(
    std::string searchTerm, std::optional<std::int64_t> limit) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Without a limit the key is left out, so the server applies its own.
  if (limit) body["limit"] = *limit;
  body["search_term"] = std::move(searchTerm);
  co_return record::read<SearchUserDirectoryResponse>(
      co_await Endpoint::post("_matrix/client/v3/user_directory/search")
          .body(std::move(body))
          .send(*this));
}

async::Future<ProfileInformation> Api::getUserProfile(std::string userId) const {
  co_return record::read<ProfileInformation>(
      co_await Endpoint::get("_matrix/client/v3/profile/{}", userId)
          .auth(AuthMode::whenSet)
          .send(*this));
}

// keyName only shapes the path and is not added to the body, so the caller's JSON must already
// hold the field, for example {"displayname": "Ann"} for the key "displayname".
async::Future<nlohmann::json> Api::setProfileField(std::string userId, std::string keyName,
                                                   nlohmann::json body) const {
  co_return answerObject(co_await Endpoint::put("_matrix/client/v3/profile/{}/{}", userId, keyName)
                             .body(std::move(body))
                             .send(*this));
}

async::Future<GetPresenceResponse> Api::getPresence(std::string userId) const {
  co_return record::read<GetPresenceResponse>(
      co_await Endpoint::get("_matrix/client/v3/presence/{}/status", userId).send(*this));
}

async::Future<void> Api::setPresence(std::string userId, std::string statusMessage) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The state is fixed to online, so this method can change the status text but cannot report the
  // user as offline. An empty message is still sent as an empty text.
  body["presence"] = wire(PresenceType::online);
  body["status_msg"] = std::move(statusMessage);
  co_await Endpoint::put("_matrix/client/v3/presence/{}/status", userId)
      .body(std::move(body))
      .send(*this);
}

// Hands back the stored content as raw JSON, because its shape depends on `type`; interpreting it
// is left to the caller.
async::Future<nlohmann::json> Api::getAccountData(std::string userId, std::string type) const {
  co_return answerObject(
      co_await Endpoint::get("_matrix/client/v3/user/{}/account_data/{}", userId, type)
          .send(*this));
}

async::Future<void> Api::setAccountData(std::string userId, std::string type,
                                        nlohmann::json content) const {
  co_await Endpoint::put("_matrix/client/v3/user/{}/account_data/{}", userId, type)
      .body(std::move(content))
      .send(*this);
}

// Despite the general name, the type is fixed in the path to m.marked_unread. Other per-room types
// cannot be written through this method.
async::Future<void> Api::setAccountDataPerRoom(std::string userId, std::string roomId,
                                               nlohmann::json content) const {
  co_await Endpoint::put("_matrix/client/v3/user/{}/rooms/{}/account_data/m.marked_unread", userId,
                         roomId)
      .body(std::move(content))
      .send(*this);
}

// The tag's name is part of the path and only its record forms the body. The three path strings
// share one type, so their order must follow the placeholders: user, room, tag.
async::Future<void> Api::setRoomTag(std::string userId, std::string roomId, std::string tag,
                                    Tag tagRecord) const {
  co_await Endpoint::put("_matrix/client/v3/user/{}/rooms/{}/tags/{}", userId, roomId, tag)
      .body(record::write(tagRecord))
      .send(*this);
}

// Takes the path strings in the same order as setRoomTag, so that both address the same tag.
async::Future<void> Api::deleteRoomTag(std::string userId, std::string roomId,
                                       std::string tag) const {
  co_await Endpoint::del("_matrix/client/v3/user/{}/rooms/{}/tags/{}", userId, roomId, tag)
      .send(*this);
}

}  // namespace matrix
