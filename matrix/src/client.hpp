#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/generated/model/discovery_information.hpp"
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/src/client_session_arguments.hpp"
#include "matrix/api/matrix_api.hpp"
#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/presence.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_auth_response.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/async/zone.hpp"
#include "matrix/src/utils/event_update.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/native_implementations.hpp"
#include "matrix/src/utils/push_rule_evaluator.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {

class Client;
class Encryption;
class KeyVerification;
class MatrixSdkDatabase;
class Room;
class RoomKeyRequest;
class RoomStorage;
class UiaRequest;

enum class LoginState { loggedIn, loggedOut, softLoggedOut };
enum class InitState { initializing, migratingDatabase, settingUpEncryption, finished, error };
// Compared by position in one place (the app's sync status text).
enum class SyncStatus { waitingForResponse, processing, cleaningUp, finished, error };
enum class SessionClearReason {
  logout,
  unknownToken,
  softLogoutRefreshFailed,
  initFailed,
  exportDump
};
// Offered in this order.
enum class ShareKeysWith { all, crossVerifiedIfEnabled, crossVerified, directlyVerifiedOnly };
enum class KeyVerificationMethod { emoji, numbers, qrShow, qrScan };

// "LoginState.loggedIn" and so on.
std::string toString(LoginState value);
std::string toString(InitState value);
std::string toString(SyncStatus value);
std::string toString(SessionClearReason value);
std::string toString(ShareKeysWith value);

struct SdkError {
  std::exception_ptr exception;
};

struct SyncStatusUpdate {
  SyncStatus status;
  std::optional<SdkError> error;
  std::optional<double> progress;  // 0..1, only while rooms are processed
};

// A state event was set on a room (the element of Client::roomStateStream).
struct RoomStateUpdate {
  std::string roomId;
  std::shared_ptr<const StrippedStateEvent> state;
};

// The options of a client; every one has its default.
struct ClientOptions {
  std::set<KeyVerificationMethod> verificationMethods;
  // The eight types of Client::kAlwaysImportantStateEvents are always added.
  std::vector<std::string> importantStateEvents;
  std::set<std::string> supportedLoginTypes = {"m.login.password"};
  // Where heavy work runs; none means NativeImplementations::dummy() (inline).
  std::shared_ptr<NativeImplementations> nativeImplementations;
  // When given, the level of the process-wide logger: it changes logging
  // for every client.
  std::optional<Level> logLevel;
  std::chrono::milliseconds sendTimelineEventTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds defaultNetworkRequestTimeout = std::chrono::seconds(35);
  ShareKeysWith shareKeysWith = ShareKeysWith::crossVerifiedIfEnabled;
  bool enableDehydratedDevices = false;
  std::function<tandrel::async::Future<void>(Client&)> onSoftLogout;
  // The transport; without one, the one installed in the current zone
  // (Client::httpClientZoneKey), else a new libsoup client. Either way it is
  // wrapped in a FixedTimeoutHttpClient of defaultNetworkRequestTimeout.
  std::shared_ptr<HttpClient> httpClient;
};

// One Matrix account. It owns its store, its rooms and its streams; rooms
// refer back to it weakly, so build it with std::make_shared.
class Client : public MatrixApi, public std::enable_shared_from_this<Client> {
 public:
  // Added to every client's importantStateEvents, in this order.
  static const std::vector<std::string>& kAlwaysImportantStateEvents();
  // The only types that become a room's last event, in this order.
  static const std::vector<std::string>& kRoomPreviewLastEvents();
  static constexpr const char* kDehydratedDeviceDisplayName = "Dehydrated Device";

  // The HTTP client that clients built in a zone use when none is given.
  static const tandrel::async::ZoneKey<std::shared_ptr<HttpClient>>& httpClientZoneKey();

  Client(std::string clientName, std::shared_ptr<MatrixSdkDatabase> database,
         ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fixed at construction.
  const std::string clientName;
  const std::shared_ptr<MatrixSdkDatabase>& database() const { return database_; }
  RoomStorage& roomStorage() const { return *roomStorage_; }
  const Filter syncFilter;
  const std::set<KeyVerificationMethod> verificationMethods;
  const std::vector<std::string> importantStateEvents;
  const std::vector<std::string>& roomPreviewLastEvents() const { return kRoomPreviewLastEvents(); }
  const std::set<std::string> supportedLoginTypes;
  const std::chrono::milliseconds sendTimelineEventTimeout;
  const std::chrono::milliseconds defaultNetworkRequestTimeout;
  const ShareKeysWith shareKeysWith;
  const bool enableDehydratedDevices;
  const std::shared_ptr<NativeImplementations> nativeImplementations;
  const std::function<tandrel::async::Future<void>(Client&)> onSoftLogout;

  bool isImportantStateEvent(const std::string& type) const;
  bool isRoomPreviewLastEvent(const std::string& type) const;

  // Session (homeserver and bearerToken are MatrixApi's).
  std::optional<tandrel::async::TimePoint> tokenExpiresAt;
  std::optional<std::string> userID;
  std::optional<std::string> deviceID;
  std::optional<std::string> deviceName;
  std::optional<std::string> prevBatch;
  std::optional<std::string> syncFilterId;
  std::int64_t legacyClientId = 0;  // "client_id" of older stores
  std::shared_ptr<Encryption> encryption;
  bool isLogged() const { return bearerToken.has_value(); }

  // State other parts fill.
  std::vector<std::shared_ptr<Room>> rooms;
  std::map<std::string, BasicEvent> accountData;
  std::map<std::string, CachedPresence> presences;
  bool toDeviceQueueNeedsProcessing = true;
  std::int64_t transactionCounter = 0;
  bool backgroundSync = true;

  std::shared_ptr<Room> getRoomById(const std::string& id) const;

  // Set by init; until then nothing to wait for.
  std::optional<tandrel::async::SharedFuture<void>> deviceKeysLoaded;
  std::optional<tandrel::async::SharedFuture<void>> roomsLoaded;
  std::optional<tandrel::async::SharedFuture<void>> accountDataLoaded;
  std::optional<tandrel::async::SharedFuture<void>> firstSyncDone;

  // The streams, broadcast and never closed while the client lives.
  tandrel::async::CachedStreamController<std::string> memberChangeStream;
  tandrel::async::CachedStreamController<EventUpdate> eventUpdateStream;
  tandrel::async::CachedStreamController<Event> timelineEventStream;
  tandrel::async::CachedStreamController<Event> historyEventStream;
  tandrel::async::CachedStreamController<Event> notificationEventStream;
  tandrel::async::CachedStreamController<ToDeviceEvent> toDeviceEventStream;
  tandrel::async::CachedStreamController<std::vector<BasicEventWithSender>> callEventsStream;
  tandrel::async::CachedStreamController<LoginState> loginStateStream;
  tandrel::async::CachedStreamController<SessionClearReason> sessionClearedStream;
  tandrel::async::CachedStreamController<bool> cacheClearedStream;
  tandrel::async::CachedStreamController<SdkError> encryptionErrorStream;
  tandrel::async::CachedStreamController<SyncUpdate> syncStream;
  tandrel::async::CachedStreamController<SyncStatusUpdate> syncStatusStream;
  tandrel::async::CachedStreamController<Presence> presenceStream;
  tandrel::async::CachedStreamController<CachedPresence> presenceChangeStream;
  tandrel::async::CachedStreamController<BasicEvent> accountDataStream;
  tandrel::async::CachedStreamController<std::shared_ptr<RoomKeyRequest>> roomKeyRequestStream;
  tandrel::async::CachedStreamController<std::shared_ptr<KeyVerification>>
      keyVerificationRequestStream;
  tandrel::async::CachedStreamController<std::shared_ptr<UiaRequest>> uiaRequestStream;
  tandrel::async::CachedStreamController<std::string> cancelledSendStream;
  tandrel::async::CachedStreamController<RoomStateUpdate> roomStateStream;

  // --- Discovery, OIDC sign-in and interactive authentication ---

  // What checkHomeserver found out about a server.
  struct HomeserverSummary {
    std::optional<DiscoveryInformation> discoveryInformation;
    GetVersionsResponse versions;
    std::vector<LoginFlow> loginFlows;  // empty when the server lists none
    std::optional<GetAuthMetadataResponse> authMetadata;
  };
  // The Client-Server API versions this client speaks.
  static const std::vector<std::string>& kSupportedVersions();

  // Sets `homeserver` from the address (or the well-known document it
  // leads to), checks the versions and login types the server offers and,
  // when asked or when the server is new enough, reads its OIDC metadata.
  // On failure `homeserver` is none. BadServerLoginTypesException when no
  // offered login type is one of supportedLoginTypes.
  tandrel::async::Future<HomeserverSummary> checkHomeserver(
      Uri homeserverUrl, std::optional<bool> fetchAuthMetadata = std::nullopt);
  // Server metadata, kept in the store for three days while signed in.
  tandrel::async::Future<DiscoveryInformation> getWellknown();
  tandrel::async::Future<GetVersionsResponse> getVersions() override;
  tandrel::async::Future<GetAuthMetadataResponse> getAuthMetadata() override;
  // By the authenticated path when the server supports authenticated media.
  tandrel::async::Future<MediaConfig> getConfig();
  tandrel::async::Future<bool> authenticatedMediaSupported();

  // OIDC sign-in (authorization code with PKCE). The provider's endpoints
  // come from getAuthMetadata and must be https (http only on loopback).
  // Registers this app with the provider. Exception when no redirect URI is
  // given or an http one is not on localhost, 127.0.0.1 or [::1].
  tandrel::async::Future<OidcClientData> registerOidcClient(OidcClientInformation information,
                                                            std::vector<Uri> redirectUris);
  // A new authorization for the browser, with a fresh state, code verifier
  // and device id. `prompt` "create" asks the provider for a new account.
  tandrel::async::Future<OidcLoginSession> initOidcLoginSession(
      OidcClientData clientData, Uri redirectUri, std::optional<std::string> prompt = std::nullopt);
  // Exchanges the code from the redirect and starts the session. A state
  // other than the session's fails before anything is sent.
  tandrel::async::Future<void> oidcLogin(std::string code, OidcLoginSession session,
                                         std::string state);
  tandrel::async::Future<OidcAuthResponse> oidcRefresh(std::string clientId,
                                                       std::string refreshToken);
  tandrel::async::Future<void> revokeOidcToken(std::string clientId, std::string token);
  // 10 random capital letters.
  static std::string generateRandomDeviceId();

  // The soft-logout handling: onSoftLogout, else refreshAccessToken, with
  // the login state softLoggedOut meanwhile. A refused refresh (a Matrix
  // error, or the provider's "invalid_grant") clears the session and is
  // rethrown; other failures are logged and leave the session soft-logged-out
  // for a later try. Concurrent callers share one run.
  tandrel::async::Future<void> handleSoftLogout();

  // Runs `request` under interactive authentication (uia_request.hpp):
  // each time the user has to act, the run goes to uiaRequestStream. Gives
  // the request's answer, or fails with the run's error.
  template <class F>
  auto uiaRequestBackground(F request) -> tandrel::async::Future<
      typename std::invoke_result_t<F&, std::shared_ptr<const AuthenticationData>>::value_type>;
  // Session and sync loop (client_session.cpp, client_sync.cpp).
  using InitArguments = ClientInitArguments;
  // Restores the stored session or takes the one given. A failure that
  // proves the session invalid clears the store; any other keeps it and
  // throws ClientInitException, so a later init can try again.
  tandrel::async::Future<void> init(InitArguments arguments = {});
  // Signs in, then runs init and waits for the first sync.
  tandrel::async::Future<LoginResponse> login(std::string type, std::string initialDeviceDisplayName,
                                              ClientLoginArguments arguments = {});
  // End the session on the server, then here.
  tandrel::async::Future<void> logout() override;
  tandrel::async::Future<void> logoutAll() override;
  tandrel::async::Future<void> clear(SessionClearReason reason);
  tandrel::async::Future<void> dispose(bool closeDatabase = true);

  // Starts a pass when switched on and none runs.
  void setBackgroundSync(bool enabled);
  // The running pass, or a new one.
  tandrel::async::Future<void> oneShotSync();
  // Stops the loop; an answer still in flight is dropped when it arrives.
  tandrel::async::Future<void> abortSync();
  // The first answer that lists the room (in the chosen sections; all three
  // when none is chosen), once its pass has finished.
  tandrel::async::Future<SyncUpdate> waitForRoomInSync(std::string roomId, bool join = false,
                                                      bool leave = false);
  tandrel::async::Future<void> ensureNotSoftLoggedOut(std::chrono::milliseconds window);
  // A new access token from the stored refresh token (from the provider
  // when the session came from OIDC sign-in), written into the client record.
  tandrel::async::Future<void> refreshAccessToken();
  std::optional<PresenceType> presenceForSync;
  // Where each sync answer is processed, inside its store transaction.
  virtual tandrel::async::Future<void> processSyncAnswer(SyncUpdate update);

 private:
  tandrel::async::Future<void> syncPass(std::optional<std::chrono::milliseconds> timeout,
                                        std::uint64_t generation);
  void startBackgroundPass();
  tandrel::async::Future<void> innerSync(std::optional<std::chrono::milliseconds> timeout);
  tandrel::async::Future<void> startSync(std::optional<std::chrono::milliseconds> timeout);
  tandrel::async::Future<void> initSteps(InitArguments arguments);
  tandrel::async::Future<void> storeSession(std::optional<std::string> refreshToken,
                                            std::optional<std::string> oidcClientId);
  void resetSession();
  std::optional<tandrel::async::SharedFuture<void>> runningPass_;
  std::uint64_t passGeneration_ = 0;
  tandrel::async::SharedFuture<void> retryDelay_;
  std::int64_t currentRequestId_ = -1;
  std::int64_t lastRequestId_ = 0;
  tandrel::async::SharedFuture<void> processing_;
  bool aborting_ = false;
  bool disposed_ = false;
  bool initRunning_ = false;

 public:
  // (end of session and sync loop)

 // The work of the client and its rooms runs under this scope, so it stops
  // when the client ends instead of resuming into it.
  tandrel::async::CancellationScope& scope() { return scope_; }

  // Sync processing and the room list order (client_sync_processing.cpp).
  // Applies one answer; a made-up one without one-time-key counts gets the
  // full count, so it never causes a key upload. Opens no transaction: the
  // caller's one holds the whole answer.
  tandrel::async::Future<void> handleSync(SyncUpdate update,
                                          std::optional<Direction> direction = std::nullopt);
  // What the sync loop calls, with the counts as they came.
  tandrel::async::Future<void> _handleSync(SyncUpdate update,
                                           std::optional<Direction> direction = std::nullopt);
  // The evaluator of the last "m.push_rules"; else one without rules.
  const PushruleEvaluator& pushruleEvaluator() const;
  void _setPushruleEvaluator(PushruleEvaluator evaluator);
  // Finds, creates, refreshes or removes the room of one room update.
  std::shared_ptr<Room> _updateRoomsByRoomUpdate(const std::string& roomId,
                                                 const SyncRoomUpdate& update);
  // Applies one room event to its room before it is stored.
  tandrel::async::Future<void> _updateRoomsByEventUpdate(
      std::shared_ptr<Room> room, std::shared_ptr<StrippedStateEvent> event, EventUpdateType type);
  static bool _shouldKeepCallRejectLastEvent(const Event& event, const std::optional<Event>& last);
  void _sortRooms();
  // Negative when `a` comes first.
  static int defaultRoomSorter(const Room& a, const Room& b);
  bool includeLeave() const { return syncFilter.room.includeLeave.value_or(false); }

 private:
  std::optional<PushruleEvaluator> pushruleEvaluator_;
  bool sortingRooms_ = false;

 public:

  // Direct chats.
  // The "m.direct" account data, user id to room ids (text entries only; a
  // value that is no list gives none), built on every read.
  std::map<std::string, std::vector<std::string>> directChats() const;

  // Sending.
  // The client name, the next value of transactionCounter and the epoch
  // milliseconds, joined by "-".
  std::string generateUniqueTransactionId();

 private:
  // --- Discovery, OIDC sign-in and interactive authentication ---
  tandrel::async::Future<HomeserverSummary> checkHomeserverIn(
      Uri homeserverUrl, std::optional<bool> fetchAuthMetadata);
  tandrel::async::Future<DiscoveryInformation> fetchWellknown();
  tandrel::async::Future<GetAuthMetadataResponse> oidcMetadata();
  tandrel::async::Future<void> softLogoutRun();
  std::optional<tandrel::async::SharedFuture<void>> pendingSoftLogout_;

  std::shared_ptr<MatrixSdkDatabase> database_;
  std::unique_ptr<RoomStorage> roomStorage_;
  tandrel::async::CancellationScope scope_;  // last: ends before what its work uses
};

}  // namespace matrix
