#pragma once

// The API object of an account: the HTTP client, the homeserver address and
// the access token, and the one rule every endpoint operation follows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/create_room_arguments.hpp"
#include "matrix/api/generated/model/create_room_preset.hpp"
#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/generated/model/event_context.hpp"
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/generated/model/get_auth_metadata_response.hpp"
#include "matrix/api/generated/model/get_presence_response.hpp"
#include "matrix/api/generated/model/get_relating_events_with_rel_type_response.hpp"
#include "matrix/api/generated/model/get_room_events_response.hpp"
#include "matrix/api/generated/model/get_room_id_by_alias_response.hpp"
#include "matrix/api/generated/model/get_versions_response.hpp"
#include "matrix/api/generated/model/get_wellknown_support_response.hpp"
#include "matrix/api/generated/model/login_flow.hpp"
#include "matrix/api/generated/model/login_response.hpp"
#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/generated/model/pusher_id.hpp"
#include "matrix/api/generated/model/space_hierarchy.hpp"
#include "matrix/api/generated/model/state_event.hpp"
#include "matrix/api/generated/model/tag.hpp"
#include "matrix/api/generated/model/token_owner_info.hpp"
#include "matrix/api/generated/model/user_directory.hpp"
#include "matrix/api/generated/model/visibility.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/http_timeout.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

using QueryParameters = Uri::QueryParameters;

// How an endpoint sends the access token.
enum class AuthMode {
  required,  // always; without a token the call fails before sending
  whenSet,   // only when a token is set
  none,      // never
};

// The query parameters of an endpoint, in the endpoint's order. A parameter
// without a value is left out. An endpoint that takes query parameters always
// has a query component, so with none given its address ends in "?".
class EndpointQuery {
 public:
  EndpointQuery& text(std::string key, std::optional<std::string> value);
  EndpointQuery& integer(std::string key, std::optional<std::int64_t> value);
  EndpointQuery& boolean(std::string key, std::optional<bool> value);
  // The key once per element, in order.
  EndpointQuery& list(std::string key, const std::optional<std::vector<std::string>>& values);

  const QueryParameters& parameters() const { return parameters_; }

 private:
  QueryParameters parameters_;
};

struct EndpointRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  // Relative, starting "_matrix/", with every parameter escaped as one
  // segment by Uri::encodeComponent ("!room:x" -> "!room%3Ax").
  std::string path;
  // Set when the endpoint takes query parameters (even if none has a value);
  // form-encoded, spaces as "+".
  std::optional<EndpointQuery> query;
  AuthMode auth = AuthMode::required;
  // The JSON body, written compact in the object's own key order.
  std::optional<nlohmann::ordered_json> body;
  // Raw bytes instead of JSON (the media upload), with an optional type.
  std::optional<Bytes> rawBody;
  std::optional<std::string> rawContentType;
};

class Api {
 public:
  virtual ~Api() = default;

  // Every request of this layer goes through it.
  std::shared_ptr<TimeoutHttpClient> httpClient;
  // Base address; every request path is resolved against it (RFC 3986).
  std::optional<Uri> homeserver;
  // The access token; read afresh by every call when it builds its request.
  std::optional<std::string> bearerToken;

  // Sends an endpoint request and reads the whole answer. Status 200 gives
  // the body parsed as JSON (strict UTF-8, FormatException otherwise); any
  // other status goes to unexpectedResponse. A missing homeserver, or token
  // in the required mode, fails before anything is sent. The call needs this
  // object only until it returns.
  async::Future<nlohmann::json> callEndpoint(EndpointRequest request) const;

  // The failure of every non-200 endpoint answer; looks only at the body:
  // a JSON object with "errcode", "session" or "flows" becomes a
  // MatrixException without the HTTP answer, anything else the plain
  // Exception "http error response".
  [[noreturn]] static void unexpectedResponse(const HttpResponse& answer, const Bytes& body);

  // ---------------------------------------------------------------------
  // Key, device and key-backup endpoints (defined in api_keys.cpp)
  // ---------------------------------------------------------------------

  // (end of key)

  // ---------------------------------------------------------------------
  // Discovery, login and session endpoints (defined in api_login.cpp)
  // ---------------------------------------------------------------------

  // GET "_matrix/client/versions", with the token when one is set.
  virtual async::Future<GetVersionsResponse> getVersions();
  // GET ".well-known/matrix/support", never with the token.
  async::Future<GetWellknownSupportResponse> getWellknownSupport();
  // GET "_matrix/client/v1/auth_metadata", never with the token.
  virtual async::Future<GetAuthMetadataResponse> getAuthMetadata();
  // GET "_matrix/client/v3/login", never with the token. None (not an empty
  // list) when the answer has no "flows".
  async::Future<std::optional<std::vector<LoginFlow>>> getLoginFlows();

  // The named arguments of login; each optional one is sent only when given.
  struct LoginArguments {
    std::optional<std::string> deviceId{};
    // A user or third-party identifier; a third-party login names its
    // address only here.
    std::shared_ptr<const AuthenticationIdentifier> identifier{};
    std::optional<std::string> password{};
    // Whether to ask for a refresh token; always sent.
    bool refreshToken = false;
    std::optional<std::string> token{};
    std::optional<std::string> user{};
  };
  // POST "_matrix/client/v3/login", never with the token. `type` is the
  // login type ("m.login.password", "m.login.token").
  async::Future<LoginResponse> login(std::string type, std::string initialDeviceDisplayName,
                                     LoginArguments arguments);
  // POST "_matrix/client/v3/logout" without a body. The answer must be JSON.
  virtual async::Future<void> logout();
  // POST "_matrix/client/v3/logout/all" without a body.
  virtual async::Future<void> logoutAll();
  // GET "_matrix/client/v3/account/whoami".
  async::Future<TokenOwnerInfo> getTokenOwner();

  // (end of discovery)

  // ---------------------------------------------------------------------
  // Account, third-party identifier, capability, media-config and OpenID endpoints (defined in api_account.cpp)
  // ---------------------------------------------------------------------

  // (end of account)

  // ---------------------------------------------------------------------
  // Sync, filter, room-event and room-state endpoints (defined in api_sync.cpp)
  // ---------------------------------------------------------------------

  // The arguments of sync; each is sent only when given.
  struct SyncArguments {
    // A filter id from defineFilter, or a whole filter's JSON text.
    std::optional<std::string> filter{};
    std::optional<PresenceType> setPresence{};
    std::optional<std::chrono::milliseconds> timeout{};
    // The batch token of the answer before.
    std::optional<std::string> since{};
  };
  // GET "_matrix/client/v3/sync" with "filter", "since", "set_presence" and
  // "timeout", in this order; with none given the address ends in "?".
  async::Future<SyncUpdate> sync(SyncArguments arguments);
  // POST "_matrix/client/v3/user/{userId}/filter"; the id of the new filter.
  async::Future<std::string> defineFilter(std::string userId, Filter filter);
  // GET "_matrix/client/v3/rooms/{roomId}/messages" with "from" (when given),
  // "dir", "limit" and "filter" (a StateFilter's JSON text).
  async::Future<GetRoomEventsResponse> getRoomEvents(std::string roomId, Direction dir,
                                                     std::string filter, std::int64_t limit,
                                                     std::optional<std::string> from = std::nullopt);
  // GET "_matrix/client/v3/rooms/{roomId}/event/{eventId}".
  async::Future<MatrixEvent> getOneRoomEvent(std::string roomId, std::string eventId);
  // GET "_matrix/client/v3/rooms/{roomId}/context/{eventId}", always 30 events.
  async::Future<EventContext> getEventContext(std::string roomId, std::string eventId);
  // GET "_matrix/client/v1/rooms/{roomId}/relations/{eventId}/{relType}" with
  // "from" and "limit" when given. The caller pages with "next_batch".
  async::Future<GetRelatingEventsWithRelTypeResponse> getRelatingEventsWithRelType(
      std::string roomId, std::string eventId, std::string relType,
      std::optional<std::string> from = std::nullopt,
      std::optional<std::int64_t> limit = std::nullopt);
  // GET "_matrix/client/v3/rooms/{roomId}/state/m.room.member/{stateKey}?":
  // the content of one member's membership event.
  async::Future<nlohmann::json> getRoomStateWithKey(std::string roomId, std::string stateKey);
  // PUT "_matrix/client/v3/rooms/{roomId}/state/{eventType}/{stateKey}"; the
  // new event's id. An empty state key leaves the path ending in "/".
  async::Future<std::string> setRoomStateWithKey(std::string roomId, std::string eventType,
                                                 std::string stateKey, nlohmann::json content);
  // PUT "_matrix/client/v3/rooms/{roomId}/send/{eventType}/{txnId}"; the new
  // event's id. A body over 60000 bytes of UTF-8 JSON fails with
  // EventTooLarge and is not sent.
  async::Future<std::string> sendMessage(std::string roomId, std::string eventType,
                                         std::string txnId, nlohmann::json content);
  // PUT "_matrix/client/v3/rooms/{roomId}/redact/{eventId}/{txnId}"; the
  // redaction's id, or none when the answer has none.
  async::Future<std::optional<std::string>> redactEvent(
      std::string roomId, std::string eventId, std::string txnId,
      std::optional<std::string> reason = std::nullopt);
  // GET "_matrix/client/v3/rooms/{roomId}/members?", every member event
  // (no filter); none when the answer has no "chunk".
  async::Future<std::optional<std::vector<MatrixEvent>>> getMembersByRoom(std::string roomId);
  // POST "_matrix/client/v3/rooms/{roomId}/read_markers"; the public receipt
  // only when given.
  async::Future<void> setReadMarker(std::string roomId, std::string mFullyRead,
                                    std::optional<std::string> mRead, std::string mReadPrivate);
  // PUT "_matrix/client/v3/rooms/{roomId}/typing/{userId}".
  async::Future<void> setTyping(std::string userId, std::string roomId, bool typing,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // (end of sync)

  // ---------------------------------------------------------------------
  // Membership, room-creation and report endpoints (defined in api_membership.cpp)
  // ---------------------------------------------------------------------

  // POST createRoom; gives the new room's id. No topic, room version or
  // third-party invites are ever sent.
  async::Future<std::string> createRoom(std::optional<std::vector<StateEvent>> initialState,
                                        std::optional<nlohmann::json> powerLevelContentOverride,
                                        CreateRoomPreset preset,
                                        CreateRoomArguments arguments = {}) const;
  // Gives the id of the replacement room.
  async::Future<std::string> upgradeRoom(std::string roomId, std::string newVersion) const;
  // Joins through the given servers ("via", in order); gives the room id.
  async::Future<std::string> joinRoom(
      std::string roomIdOrAlias,
      std::optional<std::vector<std::string>> via = std::nullopt) const;
  async::Future<std::string> joinRoomById(std::string roomId) const;
  // Sends no reason and no servers; gives the room id.
  async::Future<std::string> knockRoom(std::string roomIdOrAlias) const;
  async::Future<void> leaveRoom(std::string roomId) const;
  // Sends no body at all.
  async::Future<void> forgetRoom(std::string roomId) const;
  // These four send {"user_id": ...} and no reason.
  async::Future<void> inviteUser(std::string roomId, std::string userId) const;
  async::Future<void> kick(std::string roomId, std::string userId) const;
  async::Future<void> ban(std::string roomId, std::string userId) const;
  async::Future<void> unban(std::string roomId, std::string userId) const;
  async::Future<void> reportRoom(std::string roomId, std::string reason) const;
  // Sends no score.
  async::Future<void> reportEvent(std::string roomId, std::string eventId,
                                  std::string reason) const;
  // Gives the answer object as it is (TypeError when it is no object).
  async::Future<nlohmann::json> reportUser(std::string userId, std::string reason) const;

  // (end of membership)

  // ---------------------------------------------------------------------
  // Push rules and pushers (defined in api_push_rules.cpp)
  // ---------------------------------------------------------------------

  // Creates or replaces a global rule with these actions and, when given,
  // conditions. No position and no pattern are sent, so a new rule lands
  // where the server puts it.
  async::Future<void> setPushRule(PushRuleKind kind, std::string ruleId,
                                  std::vector<nlohmann::json> actions,
                                  std::optional<std::vector<PushCondition>> conditions = std::nullopt) const;
  async::Future<void> setPushRuleEnabled(PushRuleKind kind, std::string ruleId, bool enabled) const;
  async::Future<void> deletePushRule(PushRuleKind kind, std::string ruleId) const;
  // Nothing when the answer has no "pushers"; a malformed entry fails the
  // whole list.
  async::Future<std::optional<std::vector<Pusher>>> getPushers() const;

  // (end of push rules and pushers)

  // ---------------------------------------------------------------------
  // Directory, alias, space, profile, presence, account-data and tag endpoints (defined in api_directory.cpp)
  // ---------------------------------------------------------------------

  // Sends no token.
  async::Future<GetRoomIdByAliasResponse> getRoomIdByAlias(std::string roomAlias) const;
  async::Future<void> setRoomAlias(std::string roomAlias, std::string roomId) const;
  async::Future<void> deleteRoomAlias(std::string roomAlias) const;
  // The room's local aliases (TypeError when one is no text).
  async::Future<std::vector<std::string>> getLocalAliases(std::string roomId) const;
  // Sends no token. Nothing when the answer has no "visibility"; TypeError
  // when it is no wire string of Visibility.
  async::Future<std::optional<Visibility>> getRoomVisibilityOnDirectory(std::string roomId) const;
  async::Future<void> setRoomVisibilityOnDirectory(std::string roomId,
                                                   Visibility visibility) const;
  // Asks `server`'s directory when given, else the homeserver's own.
  async::Future<QueryPublicRoomsResponse> queryPublicRooms(
      PublicRoomQueryFilter filter, std::optional<std::string> server,
      std::optional<std::int64_t> limit = std::nullopt) const;
  // All rooms, suggested or not, down to depth 2; `from` is the previous
  // page's "next_batch".
  async::Future<GetSpaceHierarchyResponse> getSpaceHierarchy(
      std::string roomId, std::optional<std::string> from = std::nullopt) const;
  async::Future<SearchUserDirectoryResponse> searchUserDirectory(
      std::string searchTerm, std::optional<std::int64_t> limit = std::nullopt) const;
  // Sends the token only when one is set.
  async::Future<ProfileInformation> getUserProfile(std::string userId) const;
  // Sends `body` unchanged (a one-key object named after `keyName`); gives
  // the answer object.
  async::Future<nlohmann::json> setProfileField(std::string userId, std::string keyName,
                                                nlohmann::json body) const;
  async::Future<GetPresenceResponse> getPresence(std::string userId) const;
  // Always "online", with the status message even when it is empty.
  async::Future<void> setPresence(std::string userId, std::string statusMessage) const;
  // The content of the user's account data of that type.
  async::Future<nlohmann::json> getAccountData(std::string userId, std::string type) const;
  async::Future<void> setAccountData(std::string userId, std::string type,
                                     nlohmann::json content) const;
  // Writes only the room's "m.marked_unread" account data.
  async::Future<void> setAccountDataPerRoom(std::string userId, std::string roomId,
                                            nlohmann::json content) const;
  async::Future<void> setRoomTag(std::string userId, std::string roomId, std::string tag,
                                 Tag tagRecord) const;
  async::Future<void> deleteRoomTag(std::string userId, std::string roomId,
                                    std::string tag) const;

  // (end of directory)

 protected:
  // The absolute address of a relative reference against `homeserver`.
  std::string resolveAddress(const Uri& relativeReference) const;
};

}  // namespace matrix
