#pragma once

// The API object of an account: the HTTP client, the homeserver address and
// the access token, and the one rule every endpoint operation follows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/generated/model/pusher_id.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/http_timeout.hpp"
#include "matrix/src/utils/uri.hpp"

// Records of the key, device and key-backup endpoints.
#include "matrix/api/generated/model/device.hpp"
#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/generated/model/query_keys_response.hpp"
#include "matrix/api/generated/model/room_keys.hpp"
// Records of the account, third-party identifier, capability, media-config and OpenID endpoints.
#include "matrix/api/generated/model/capabilities.hpp"
#include "matrix/api/generated/model/media_config.hpp"
#include "matrix/api/generated/model/open_id_credentials.hpp"
#include "matrix/api/generated/model/request_token_response.hpp"
#include "matrix/api/generated/model/third_party_identifier.hpp"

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

  // (end of key)

  // ---------------------------------------------------------------------
  // Discovery, login and session endpoints (defined in api_login.cpp)
  // ---------------------------------------------------------------------

  // (end of discovery)

  // ---------------------------------------------------------------------
  // Account, third-party identifier, capability, media-config and OpenID endpoints (defined in api_account.cpp)
  // ---------------------------------------------------------------------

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

  // (end of sync)

  // ---------------------------------------------------------------------
  // Membership, room-creation and report endpoints (defined in api_membership.cpp)
  // ---------------------------------------------------------------------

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

  // (end of directory)

 protected:
  // The absolute address of a relative reference against `homeserver`.
  std::string resolveAddress(const Uri& relativeReference) const;
};

}  // namespace matrix
