#include "matrix/api/generated/api.hpp"

#include "matrix/api/generated/endpoint_helpers.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

using endpoint::Call;
using Segments = std::vector<std::string>;

Segments aliasPath(std::string roomAlias) {
  return {"_matrix", "client", "v3", "directory", "room", std::move(roomAlias)};
}

Segments directoryListPath(std::string roomId) {
  return {"_matrix", "client", "v3", "directory", "list", "room", std::move(roomId)};
}

Segments presencePath(std::string userId) {
  return {"_matrix", "client", "v3", "presence", std::move(userId), "status"};
}

Segments accountDataPath(std::string userId, std::string type) {
  return {"_matrix", "client", "v3", "user", std::move(userId), "account_data", std::move(type)};
}

Segments tagPath(std::string userId, std::string roomId, std::string tag) {
  return {"_matrix", "client", "v3", "user",  std::move(userId),
          "rooms",   std::move(roomId), "tags", std::move(tag)};
}

// One key with a text value.
nlohmann::ordered_json only(const char* key, std::string value) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body[key] = std::move(value);
  return body;
}

async::Future<std::vector<std::string>> aliasesOf(async::Future<nlohmann::json> answer) {
  const nlohmann::json json = co_await answer;
  std::vector<std::string> aliases;
  for (const auto& alias : readRequired<JsonList>(json, "aliases")) {
    if (!alias.is_string()) throw TypeError("Expected only texts under \"aliases\"");
    aliases.push_back(alias.get<std::string>());
  }
  co_return aliases;
}

async::Future<std::optional<Visibility>> visibilityOf(async::Future<nlohmann::json> answer) {
  const nlohmann::json json = co_await answer;
  const auto text = readOptional<std::string>(json, "visibility");
  if (!text) co_return std::nullopt;
  const auto visibility = fromWire<Visibility>(*text);
  if (!visibility) throw TypeError("\"visibility\" is neither \"private\" nor \"public\"");
  co_return visibility;
}

}  // namespace

async::Future<GetRoomIdByAliasResponse> Api::getRoomIdByAlias(std::string roomAlias) const {
  return endpoint::record<GetRoomIdByAliasResponse>(endpoint::send(
      *this, {.segments = aliasPath(std::move(roomAlias)), .auth = AuthMode::none}));
}

async::Future<void> Api::setRoomAlias(std::string roomAlias, std::string roomId) const {
  return endpoint::nothing(endpoint::send(*this, {.method = "PUT",
                                                  .segments = aliasPath(std::move(roomAlias)),
                                                  .body = only("room_id", std::move(roomId))}));
}

async::Future<void> Api::deleteRoomAlias(std::string roomAlias) const {
  return endpoint::nothing(
      endpoint::send(*this, {.method = "DELETE", .segments = aliasPath(std::move(roomAlias))}));
}

async::Future<std::vector<std::string>> Api::getLocalAliases(std::string roomId) const {
  return aliasesOf(endpoint::send(
      *this, {.segments = {"_matrix", "client", "v3", "rooms", std::move(roomId), "aliases"}}));
}

async::Future<std::optional<Visibility>> Api::getRoomVisibilityOnDirectory(
    std::string roomId) const {
  return visibilityOf(endpoint::send(
      *this, {.segments = directoryListPath(std::move(roomId)), .auth = AuthMode::none}));
}

async::Future<void> Api::setRoomVisibilityOnDirectory(std::string roomId,
                                                      Visibility visibility) const {
  return endpoint::nothing(
      endpoint::send(*this, {.method = "PUT",
                             .segments = directoryListPath(std::move(roomId)),
                             .body = only("visibility", std::string(wire(visibility)))}));
}

async::Future<QueryPublicRoomsResponse> Api::queryPublicRooms(
    PublicRoomQueryFilter filter, std::optional<std::string> server,
    std::optional<std::int64_t> limit) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["filter"] = filter.toJson();
  if (limit) body["limit"] = *limit;
  return endpoint::record<QueryPublicRoomsResponse>(
      endpoint::send(*this, {.method = "POST",
                             .segments = {"_matrix", "client", "v3", "publicRooms"},
                             .body = std::move(body),
                             .query = EndpointQuery().text("server", std::move(server))}));
}

async::Future<GetSpaceHierarchyResponse> Api::getSpaceHierarchy(
    std::string roomId, std::optional<std::string> from) const {
  return endpoint::record<GetSpaceHierarchyResponse>(endpoint::send(
      *this, {.segments = {"_matrix", "client", "v1", "rooms", std::move(roomId), "hierarchy"},
              .query = EndpointQuery()
                           .boolean("suggested_only", false)
                           .integer("max_depth", 2)
                           .text("from", std::move(from))}));
}

async::Future<SearchUserDirectoryResponse> Api::searchUserDirectory(
    std::string searchTerm, std::optional<std::int64_t> limit) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (limit) body["limit"] = *limit;
  body["search_term"] = std::move(searchTerm);
  return endpoint::record<SearchUserDirectoryResponse>(
      endpoint::send(*this, {.method = "POST",
                             .segments = {"_matrix", "client", "v3", "user_directory", "search"},
                             .body = std::move(body)}));
}

async::Future<ProfileInformation> Api::getUserProfile(std::string userId) const {
  return endpoint::record<ProfileInformation>(
      endpoint::send(*this, {.segments = {"_matrix", "client", "v3", "profile", std::move(userId)},
                             .auth = AuthMode::whenSet}));
}

async::Future<nlohmann::json> Api::setProfileField(std::string userId, std::string keyName,
                                                   nlohmann::json body) const {
  return endpoint::object(endpoint::send(
      *this, {.method = "PUT",
              .segments = {"_matrix", "client", "v3", "profile", std::move(userId),
                           std::move(keyName)},
              .body = nlohmann::ordered_json(body)}));
}

async::Future<GetPresenceResponse> Api::getPresence(std::string userId) const {
  return endpoint::record<GetPresenceResponse>(
      endpoint::send(*this, {.segments = presencePath(std::move(userId))}));
}

async::Future<void> Api::setPresence(std::string userId, std::string statusMessage) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["presence"] = wire(PresenceType::online);
  body["status_msg"] = std::move(statusMessage);
  return endpoint::nothing(endpoint::send(
      *this,
      {.method = "PUT", .segments = presencePath(std::move(userId)), .body = std::move(body)}));
}

async::Future<nlohmann::json> Api::getAccountData(std::string userId, std::string type) const {
  return endpoint::object(
      endpoint::send(*this, {.segments = accountDataPath(std::move(userId), std::move(type))}));
}

async::Future<void> Api::setAccountData(std::string userId, std::string type,
                                        nlohmann::json content) const {
  return endpoint::nothing(
      endpoint::send(*this, {.method = "PUT",
                             .segments = accountDataPath(std::move(userId), std::move(type)),
                             .body = nlohmann::ordered_json(content)}));
}

async::Future<void> Api::setAccountDataPerRoom(std::string userId, std::string roomId,
                                               nlohmann::json content) const {
  return endpoint::nothing(endpoint::send(
      *this, {.method = "PUT",
              .segments = {"_matrix", "client", "v3", "user", std::move(userId), "rooms",
                           std::move(roomId), "account_data", "m.marked_unread"},
              .body = nlohmann::ordered_json(content)}));
}

async::Future<void> Api::setRoomTag(std::string userId, std::string roomId, std::string tag,
                                    Tag tagRecord) const {
  return endpoint::nothing(endpoint::send(
      *this, {.method = "PUT",
              .segments = tagPath(std::move(userId), std::move(roomId), std::move(tag)),
              .body = tagRecord.toJson()}));
}

async::Future<void> Api::deleteRoomTag(std::string userId, std::string roomId,
                                       std::string tag) const {
  return endpoint::nothing(endpoint::send(
      *this, {.method = "DELETE",
              .segments = tagPath(std::move(userId), std::move(roomId), std::move(tag))}));
}

}  // namespace matrix
