#pragma once

// The API object of an account: the HTTP client, the homeserver address and
// the access token, and the one rule every endpoint operation follows.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/endpoint.hpp"
#include "matrix/api/generated/model/capabilities.hpp"
#include "matrix/api/generated/model/create_room_arguments.hpp"
#include "matrix/api/generated/model/create_room_preset.hpp"
#include "matrix/api/generated/model/device.hpp"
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
#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/generated/model/media_config.hpp"
#include "matrix/api/generated/model/open_id_credentials.hpp"
#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/generated/model/pusher_id.hpp"
#include "matrix/api/generated/model/query_keys_response.hpp"
#include "matrix/api/generated/model/request_token_response.hpp"
#include "matrix/api/generated/model/room_keys.hpp"
#include "matrix/api/generated/model/space_hierarchy.hpp"
#include "matrix/api/generated/model/state_event.hpp"
#include "matrix/api/generated/model/tag.hpp"
#include "matrix/api/generated/model/third_party_identifier.hpp"
#include "matrix/api/generated/model/token_owner_info.hpp"
#include "matrix/api/generated/model/user_directory.hpp"
#include "matrix/api/generated/model/visibility.hpp"
#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class Api {
 public:
  virtual ~Api() = default;

  // Every request of this layer goes through it (the idle time-out client
  // in the program).
  std::shared_ptr<HttpClient> httpClient;
  // Base address; every request path is resolved against it (RFC 3986).
  std::optional<Uri> homeserver;
  // The access token; read afresh by every call when it builds its request.
  std::optional<std::string> bearerToken;

  // Sends an endpoint's request and reads the whole answer. Status 200 gives
  // the body parsed as JSON (strict UTF-8, FormatException otherwise); any
  // other status goes to unexpectedResponse. A missing homeserver, or token
  // in the required mode, fails before anything is sent. The call needs this
  // object only until it returns.
  async::Future<nlohmann::json> callEndpoint(Endpoint endpoint) const;
  // The same, but the body as text: for an answer its caller reads itself.
  async::Future<std::string> callEndpointText(Endpoint endpoint) const;
  // The text of an answer that came back from sendEndpoint.
  static async::Future<std::string> endpointText(StreamedResponse answer);

  // The failure of every non-200 endpoint answer; looks only at the body:
  // a JSON object with "errcode", "session" or "flows" becomes a
  // MatrixException without the HTTP answer, anything else the plain
  // Exception "http error response".
  [[noreturn]] static void unexpectedResponse(const HttpResponse& answer, const Bytes& body);

 private:
  // The request of an endpoint, sent; throws before sending (see callEndpoint).
  async::Future<StreamedResponse> sendEndpoint(Endpoint endpoint) const;

 public:

  // ---------------------------------------------------------------------
  // Key, device and key-backup endpoints (defined in api_keys.cpp)
  // ---------------------------------------------------------------------

  // user id -> device id (or "*") -> JSON object
  using JsonByUserAndDevice = std::map<std::string, std::map<std::string, nlohmann::json>>;

  // Uploads this device's keys; "fallback_keys" and "one_time_keys" are always
  // sent (null when not given). Gives the server's count of unused one-time
  // keys per algorithm.
  async::Future<std::map<std::string, std::int64_t>> uploadKeys(
      std::optional<MatrixDeviceKeys> deviceKeys = std::nullopt,
      std::optional<nlohmann::json> fallbackKeys = std::nullopt,
      std::optional<nlohmann::json> oneTimeKeys = std::nullopt) const;

  // The keys of the devices of these users; an empty list asks for all of a
  // user's devices. `timeout` in milliseconds.
  async::Future<QueryKeysResponse> queryKeys(
      std::map<std::string, std::vector<std::string>> deviceKeys,
      std::optional<std::int64_t> timeout = std::nullopt) const;

  // One one-time key per device: user id -> device id -> key algorithm.
  async::Future<ClaimKeysResponse> claimKeys(
      std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) const;

  async::Future<void> sendToDevice(std::string eventType, std::string txnId,
                                   JsonByUserAndDevice messages) const;

  // user id -> key id -> signed key object. Gives the answer's "failures"
  // (user id -> key id -> error object), or nothing when there are none.
  async::Future<std::optional<JsonByUserAndDevice>> uploadCrossSigningSignatures(
      JsonByUserAndDevice signatures) const;

  async::Future<GetRoomKeysVersionCurrentResponse> getRoomKeysVersionCurrent() const;
  // Creates a backup version of the one algorithm; gives its version.
  async::Future<std::string> postRoomKeysVersion(nlohmann::json authData) const;
  async::Future<RoomKeys> getRoomKeys(std::string version) const;
  async::Future<KeyBackupData> getRoomKeyBySessionId(std::string roomId, std::string sessionId,
                                                     std::string version) const;
  async::Future<RoomKeysUpdateResponse> putRoomKeys(std::string version, RoomKeys roomKeys) const;

  // The account's devices in answer order, or nothing when the answer has no
  // "devices".
  async::Future<std::optional<std::vector<Device>>> getDevices() const;
  // "display_name" is always sent; null clears it.
  async::Future<void> updateDevice(std::string deviceId,
                                   std::optional<std::string> displayName = std::nullopt) const;

  // Both run under interactive authentication, which gives `auth` for each
  // attempt; the server's challenge comes back as a MatrixException.
  async::Future<void> uploadCrossSigningKeys(
      std::shared_ptr<const AuthenticationData> auth = nullptr,
      std::optional<MatrixCrossSigningKey> masterKey = std::nullopt,
      std::optional<MatrixCrossSigningKey> selfSigningKey = std::nullopt,
      std::optional<MatrixCrossSigningKey> userSigningKey = std::nullopt) const;
  async::Future<void> deleteDevices(std::vector<std::string> deviceIds,
                                    std::shared_ptr<const AuthenticationData> auth = nullptr) const;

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

  // changePassword, deactivateAccount and add3PID run under interactive
  // authentication: `auth` is left out on the first attempt, and the
  // server's challenge comes back as a MatrixException.

  // Sends the access token only when one is set. The body carries no
  // "logout_devices", so the server's default applies: the account's other
  // devices are logged out.
  async::Future<void> changePassword(std::string newPassword,
                                     std::shared_ptr<const AuthenticationData> auth = nullptr) const;
  // Deactivates the account and asks the server to erase its data; sends the
  // access token only when one is set.
  async::Future<IdServerUnbindResult> deactivateAccount(
      std::shared_ptr<const AuthenticationData> auth = nullptr) const;
  // Binds the address validated in session `sid`.
  async::Future<void> add3PID(std::string clientSecret, std::string sid,
                              std::shared_ptr<const AuthenticationData> auth = nullptr) const;

  // The identifiers bound to the account, or nothing when the answer has no
  // "threepids". An unknown medium fails the whole list.
  async::Future<std::optional<std::vector<ThirdPartyIdentifier>>> getAccount3PIDs() const;
  // Unbinds the identifier from the account.
  async::Future<IdServerUnbindResult> delete3pidFromAccount(std::string address,
                                                           ThirdPartyIdentifierMedium medium) const;
  // Mails a token for binding a new address; sent without the access token.
  // The caller counts `sendAttempt` up with each request.
  async::Future<RequestTokenResponse> requestTokenToRegisterEmail(std::string clientSecret,
                                                                  std::string email,
                                                                  std::int64_t sendAttempt) const;
  // Mails a token for resetting a forgotten password; sent without the
  // access token.
  async::Future<RequestTokenResponse> requestTokenToResetPasswordEmail(
      std::string clientSecret, std::string email, std::int64_t sendAttempt) const;

  async::Future<Capabilities> getCapabilities() const;
  // The media configuration by the media path, and by the client path of
  // authenticated media.
  async::Future<MediaConfig> getConfig() const;
  async::Future<MediaConfig> getConfigAuthed() const;

  // Uploads raw bytes; "content-type" and the "filename" query only when
  // given. Gives the content's "mxc://" address; any other scheme fails
  // with Exception "Uri not an mxc URI".
  async::Future<Uri> uploadContent(Bytes content,
                                   std::optional<std::string> contentType = std::nullopt,
                                   std::optional<std::string> filename = std::nullopt) const;

  // A token that proves this user to an outside service; `body` is sent as
  // it is.
  async::Future<OpenIdCredentials> requestOpenIdToken(std::string userId,
                                                      nlohmann::ordered_json body) const;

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
  // The same in its two steps: the request, until the answer's status line
  // and headers are in, and the reading of its body.
  async::Future<StreamedResponse> sendSync(SyncArguments arguments);
  static async::Future<SyncUpdate> readSyncAnswer(StreamedResponse answer);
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
};

}  // namespace matrix
