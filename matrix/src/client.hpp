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
#include "matrix/src/models/archived_room.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/models/cached_profile_information.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/async/zone.hpp"
#include "matrix/src/utils/commands_extension.hpp"
#include "matrix/src/utils/device_keys_list.hpp"
#include "matrix/src/utils/event_update.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/native_implementations.hpp"
#include "matrix/src/utils/push_rule_evaluator.hpp"
#include "matrix/src/utils/to_device_event.hpp"
#include "matrix/encryption/doors/sync_encryption.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/room_info.hpp"
#include "matrix/src/sync/sync_changes.hpp"

namespace matrix {

class Client;
class ClientEncryptionPort;
namespace encryption {
class Encryption;
class EncryptionDeviceKeys;
class EncryptionRoomSource;
class EncryptionTransport;
}  // namespace encryption
class RoomEventEncryption;
using encryption::KeyVerification;
using encryption::KeyVerificationMethod;
class MatrixFile;
class MatrixSdkDatabase;
class Room;
class RoomKeyRequest;
class RoomStorage;
class EncryptionStorage;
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
class Client : public MatrixApi, public DeviceKeysOwner, public std::enable_shared_from_this<Client> {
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
  EncryptionStorage& encryptionStorage() const { return *encryptionStorage_; }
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
  // Encrypts outgoing events of encrypted rooms; none until encryption can.
  std::shared_ptr<RoomEventEncryption> roomEventEncryption;
  bool isLogged() const { return bearerToken.has_value(); }

  // State other parts fill.
  std::vector<std::shared_ptr<Room>> rooms;
  // The known keys of every user the account shares encrypted rooms with.
  std::map<std::string, DeviceKeysList> userDeviceKeys;
  std::map<std::string, BasicEvent> accountData;
  std::map<std::string, CachedPresence> presences;
  bool toDeviceQueueNeedsProcessing = true;
  std::int64_t transactionCounter = 0;
  bool backgroundSync = true;

  std::shared_ptr<Room> getRoomById(const std::string& id) const;

  // What the keys of users ask of the account.
  std::optional<std::string> ownUserId() const override { return userID; }
  ShareKeysWith keySharingPolicy() const override { return shareKeysWith; }
  const DeviceKeysList* deviceKeysListOf(const std::string& userId) const override;
  tandrel::async::Future<void> storeDeviceKeysList(const DeviceKeysList& list) override;
  // A started verification (client_key_verification.cpp): of that device
  // to-device, or of the user, to all own devices or in a direct chat.
  tandrel::async::Future<std::shared_ptr<KeyVerification>> startVerification(
      std::string userId, std::optional<std::string> deviceId) override;

  // Device-key tracking (client_device_keys.cpp). The tracked users are the
  // members (joined or invited) of the joined encrypted rooms, the account
  // itself and whoever a caller names; their outdated lists are fetched in
  // one key query, and the answer is checked against the keys seen before.
  // Never fails. `additionalUsers` are queried whatever their state.
  tandrel::async::Future<void> updateUserDeviceKeys(std::set<std::string> additionalUsers = {});
  tandrel::async::Future<std::set<std::string>> _getUserIdsInEncryptedRooms();
  const DeviceKeys* getUserDeviceKeysByCurve25519Key(const std::string& curve25519Key) const;
  // Query errors reach the caller.
  tandrel::async::Future<bool> userOwnsEncryptionKeys(std::string userId);
  // "" without an Olm account.
  std::string identityKey() const;
  std::string fingerprintKey() const;
  // False only when the own device is in the own list and signed.
  bool isUnknownSession() const;
  // Changes a user's list (a new outdated one when there is none) and
  // stores it in the running transaction or one of its own; memory holds it
  // once committed. Edits of one transaction build on each other.
  tandrel::async::Future<void> editDeviceKeysList(std::string userId, std::function<void(DeviceKeysList&)> edit);
  // The tracked-user cache: none until the next update computes it.
  const std::optional<std::set<std::string>>& trackedUsers() const { return trackedUsers_; }
  void resetTrackedUsers() { trackedUsers_.reset(); }
  void trackUser(const std::string& userId) {
    if (trackedUsers_) trackedUsers_->insert(userId);
  }
  // Once an answer that listed them has committed (the device-list door).
  void deviceListsChanged(const std::vector<std::string>& changedWithoutList,
                          const std::vector<std::string>& left);

  // To-device messaging (client_to_device.cpp). A plain send goes out after
  // the queue and is queued (under its transaction id) when it fails; the
  // failure still reaches the caller.
  tandrel::async::Future<void> sendToDevice(std::string eventType, std::string txnId,
                                            JsonByUserAndDevice messages);
  // Sends the queue in order. A server answer that it cannot take now (429,
  // which waits for its retry_after, or 5xx) and no answer at all keep the
  // message and stop, failing; a permanent refusal (other 4xx) drops it.
  tandrel::async::Future<void> processToDeviceQueue();
  // Olm-encrypted to each device, less the blocked, unsigned and own ones,
  // which leave `devices`; nothing without encryption.
  tandrel::async::Future<void> sendToDeviceEncrypted(std::vector<DeviceKeys>& devices, std::string eventType,
                                                     nlohmann::json payload);
  // "m.room_key" to the most recently active devices first, 20 at a time:
  // the first chunk is awaited, the rest follow 50 ms apart in the
  // background, where a failure ends them and reaches nobody.
  tandrel::async::Future<void> sendToDeviceEncryptedChunked(std::vector<DeviceKeys> devices,
                                                            nlohmann::json payload);
  // "m.room_key_request", in the clear, to all devices of the users.
  tandrel::async::Future<void> sendToDevicesOfUserIds(std::set<std::string> userIds, nlohmann::json message);

  // The timeline events still encrypted after their decryption, waiting
  // five minutes at most for their room key (sync_changes.hpp).
  const std::vector<EventPendingDecryption>& pendingDecryption() const { return pendingDecryption_; }
  std::vector<EventPendingDecryption>& _pendingDecryption() { return pendingDecryption_; }

  // Set by init; until then nothing to wait for.
  std::optional<tandrel::async::SharedFuture<void>> deviceKeysLoaded;
  std::optional<tandrel::async::SharedFuture<void>> roomsLoaded;
  // The sends an earlier run left unfinished are started again.
  std::optional<tandrel::async::SharedFuture<void>> sendsResumed;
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
  // The one stream that remembers nothing: its last value would be the
  // whole last answer, tens of MB after a first sync, that no one reads.
  tandrel::async::StreamController<SyncUpdate> syncStream;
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
  // One notice per room an answer changed, once the answer is applied: what
  // room lists and conversation pages follow.
  tandrel::async::StreamController<RoomChangeNotice> roomChangeStream;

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
  // End the session on the server, then here; the room keys waiting for
  // the online backup go up first.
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
  // The pickled Olm account init hands to the encryption: the stored one, or
  // the one a new session brought. The encryption alone writes it back.
  std::optional<std::string> olmAccount_;
  void dropEncryption();
  tandrel::async::Future<void> uploadPendingRoomKeys();
  // How long a pass waits for its answer to begin; none: as long as it takes.
  std::optional<std::chrono::milliseconds> answerDeadline(
      std::optional<std::chrono::milliseconds> timeout) const;
  int missedDeadlines_ = 0;    // passes in a row whose answer did not begin in time
  int unreadableAnswers_ = 0;  // passes in a row whose answer could not be read
  std::optional<tandrel::async::SharedFuture<void>> runningPass_;
  std::uint64_t passGeneration_ = 0;
  tandrel::async::SharedFuture<void> retryDelay_;
  std::int64_t currentRequestId_ = -1;
  std::int64_t lastRequestId_ = 0;
  // The scope of the sync request in flight, which abortSync ends.
  std::shared_ptr<tandrel::async::CancellationScope> syncRequest_;
  tandrel::async::SharedFuture<void> processing_;
  bool aborting_ = false;
  bool disposed_ = false;
  bool initRunning_ = false;

 public:
  // (end of session and sync loop)

 // The work of the client and its rooms runs under this scope, so it stops
  // when the client ends instead of resuming into it.
  tandrel::async::CancellationScope& scope() { return scope_; }

  // Sync processing and the room list order (client_sync_processing.cpp,
  // matrix/src/sync/). An answer is collected into a change set inside the
  // caller's store transaction (one of its own when there is none), and
  // applied to the rooms, the room list and the streams only once that
  // commits: a failed answer changes nothing here. A made-up one without
  // one-time-key counts gets the full count, so it never causes a key
  // upload. `edits` change rooms' state together with the answer.
  tandrel::async::Future<void> handleSync(SyncUpdate update,
                                          std::optional<Direction> direction = std::nullopt,
                                          LocalRoomEdits edits = {});
  // What the sync loop calls, with the counts as they came.
  tandrel::async::Future<void> _handleSync(SyncUpdate update,
                                           std::optional<Direction> direction = std::nullopt,
                                           LocalRoomEdits edits = {});
  // The evaluator of the last "m.push_rules"; else one without rules.
  const PushruleEvaluator& pushruleEvaluator() const;
  void _setPushruleEvaluator(PushruleEvaluator evaluator);
  // From the content of "m.push_rules": its "global" set, or no rules when
  // that is missing or malformed.
  void rebuildPushruleEvaluator(const nlohmann::json& pushRulesContent);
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

  // Archived rooms and the presence cache (client_archive.cpp, client_presence.cpp).
  // The left rooms with their newest events, newest room first, from a sync
  // that is not processed: nothing reaches the room list or the store.
  // Consecutive loads wait 0, 1, ... 29 ms on the server, then 0 again.
  tandrel::async::Future<std::vector<ArchivedRoom>> loadArchiveWithTimeline();
  // The cached presence, else the stored one, else the server's (stored and
  // cached). When the server cannot tell, "offline" is cached for this
  // session only, so that a later session asks again.
  tandrel::async::Future<CachedPresence> fetchCurrentPresence(std::string userId);

 private:
  std::int64_t archiveCounter_ = 0;
 public:
  // Account, room and profile operations (client_operations.cpp).
  // The client name, "-", a counter that starts at 1 with every client, "-"
  // and the time in milliseconds: the one transaction id of every send.
  std::string generateUniqueTransactionId();
  // The first room whose canonical alias is `alias`. None for "": an empty
  // lookup must not pick a room that merely has no alias.
  std::shared_ptr<Room> getRoomByAlias(const std::string& alias) const;
  // Of the user's "m.direct" rooms that are joined, the one with the newest
  // last event (the first listed on a tie); else an invite from the user
  // marked "is_direct"; else none.
  std::optional<std::string> getDirectChatFromUserId(const std::string& userId) const;

  struct StartDirectChatOptions {
    // None: on when the user owns encryption keys and encryption is on here.
    std::optional<bool> enableEncryption;
    bool skipExistingChat = false;
    bool waitForSync = true;
  };
  // Reuses the joined direct chat with the user, joins their direct invite,
  // or creates a new direct chat and lists it in "m.direct". Gives its id.
  tandrel::async::Future<std::string> startDirectChat(std::string userId,
                                                      StartDirectChatOptions options);
  tandrel::async::Future<std::string> startDirectChat(std::string userId) {
    return startDirectChat(std::move(userId), StartDirectChatOptions{});
  }
  struct CreateGroupChatOptions {
    // None: on when encryption is on here and the preset is not public.
    std::optional<bool> enableEncryption;
    std::optional<std::vector<StateEvent>> initialState;
    std::optional<nlohmann::json> powerLevelContentOverride;
    CreateRoomPreset preset = CreateRoomPreset::privateChat;
    std::optional<Visibility> visibility;
    bool waitForSync = true;
  };
  // Creates a room without invites; gives its id.
  tandrel::async::Future<std::string> createGroupChat(std::optional<std::string> groupName,
                                                      CreateGroupChatOptions options);
  tandrel::async::Future<std::string> createGroupChat(std::optional<std::string> groupName) {
    return createGroupChat(std::move(groupName), CreateGroupChatOptions{});
  }

  // The users of "m.ignored_user_list".
  std::vector<std::string> ignoredUsers() const;
  // Leaves the user's invites and direct chats, writes the list and clears
  // the cache, so the next sync comes without the user's events. Exception
  // "<id> is not a valid mxid!" before anything changes.
  tandrel::async::Future<void> ignoreUser(std::string userId);
  // Exception "<id> is not a valid mxid!" or "<id> is not in the ignore list!".
  tandrel::async::Future<void> unignoreUser(std::string userId);

  // A stored profile younger than a day that is not outdated; else the
  // server's (at most 30 s, one request per user at a time), which is then
  // stored; when that fails, the stored one however old, else the failure.
  tandrel::async::Future<CachedProfileInformation> getUserProfile(std::string userId);
  // As getUserProfile; on failure a profile with only the user id.
  tandrel::async::Future<Profile> getProfileFromUserId(std::string userId);
  tandrel::async::Future<Profile> fetchOwnProfile();
  // Uploads the file and makes it the own avatar; none removes the avatar.
  tandrel::async::Future<void> setAvatar(std::shared_ptr<const MatrixFile> file);
  // With `oldPassword`, a server asking for the password stage in its one
  // flow is answered once with it and the server's session.
  tandrel::async::Future<void> changePassword(
      std::string newPassword, std::shared_ptr<const AuthenticationData> auth = nullptr,
      std::optional<std::string> oldPassword = std::nullopt);
  tandrel::async::Future<void> setTyping(
      std::string userId, std::string roomId, bool typing,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Named, unlike the endpoint's positional (contentType, filename), so a
  // call written for the endpoint does not compile here with the two swapped.
  struct UploadContentOptions {
    std::optional<std::string> filename;
    std::optional<std::string> contentType;  // looked up when none
  };
  // FileTooBigMatrixException before anything is sent when the bytes exceed
  // the server's upload limit. Content up to the store's file size limit is
  // kept in its file cache.
  tandrel::async::Future<Uri> uploadContent(Bytes bytes, UploadContentOptions options);
  tandrel::async::Future<Uri> uploadContent(Bytes bytes) {
    return uploadContent(std::move(bytes), UploadContentOptions{});
  }
  // The "global" rules of "m.push_rules", parsed on every call.
  std::optional<PushRuleSet> globalPushRules() const;
  // The "enabled" of the ".m.rule.master" override rule; false without it.
  bool allPushNotificationsMuted() const;
  // Forgets the rooms, the batch token and the store's cache tables, then
  // starts a full sync.
  tandrel::async::Future<void> clearCache();
  // Stops the sync loop and gives the store as JSON text. Nothing is cleared
  // here: once the caller has written the text safely it calls
  // clearAfterExportDump, which ends the session and empties the store. A
  // caller that gives up resumes with setBackgroundSync(true).
  tandrel::async::Future<std::string> exportDump();
  tandrel::async::Future<void> clearAfterExportDump();

  // Slash commands (client_commands.cpp).
  // Stores the handler under the lower-cased name, replacing any before it.
  void addCommand(const std::string& name, CommandHandler handler);
  // The default commands; the constructor adds them last.
  void registerDefaultCommands();
  // Runs the command a text names ("/name message"), or the "send" command
  // for a plain text and for one that begins with "//" (sent with one slash
  // less). An unknown command does nothing and gives nothing. A refusal of
  // the command's arguments is a CommandException. Gives the handler's result.
  tandrel::async::Future<std::optional<std::string>> parseAndRunCommand(
      std::shared_ptr<Room> room, std::string text, CommandContext context);
  tandrel::async::Future<std::optional<std::string>> parseAndRunCommand(
      std::shared_ptr<Room> room, std::string text) {
    return parseAndRunCommand(std::move(room), std::move(text), CommandContext{});
  }
  // By lower-cased name.
  const std::map<std::string, CommandHandler>& commands() const { return commands_; }

  // Media.
  // Whether this client encrypts and decrypts attachments: it holds its
  // encryption (whose Olm account joins the test with the encryption facade).
  bool encryptionEnabled() const override { return syncEncryption_ != nullptr; }
  // Whether events for encrypted rooms can be encrypted now: the one check
  // of every send into one.
  bool canEncrypt() const;
  // The encryption's doors in sync processing; none without encryption.
  encryption::SyncEncryption* syncEncryption() const { return syncEncryption_.get(); }
  // What the encryption reaches of this client: the network, and the rooms'
  // committed state read only.
  encryption::EncryptionTransport& encryptionTransport();
  const encryption::EncryptionRoomSource& encryptionRoomSource() const;
  // The encryption init built; none without one.
  const std::shared_ptr<encryption::Encryption>& encryption() const { return encryption_; }
  encryption::EncryptionDeviceKeys& encryptionDeviceKeys();
  // Where init puts the encryption it builds (none: without encryption).
  void setSyncEncryption(std::shared_ptr<encryption::SyncEncryption> doors) {
    syncEncryption_ = std::move(doors);
  }

 private:
  tandrel::async::Future<std::string> startDirectChatIn(std::string userId,
                                                        StartDirectChatOptions options);
  tandrel::async::Future<std::string> createGroupChatIn(std::optional<std::string> groupName,
                                                        CreateGroupChatOptions options);
  tandrel::async::Future<void> writeIgnoredUsers(std::vector<std::string> userIds);
  tandrel::async::Future<CachedProfileInformation> getUserProfileIn(std::string userId);
  tandrel::async::Future<CachedProfileInformation> fetchUserProfile(std::string userId);
  bool isJoinedRoom(const std::string& roomId) const;
  std::map<std::string, CommandHandler> commands_;
  // The profile requests in flight, by user; an entry lives while its request runs.
  std::map<std::string, tandrel::async::SharedFuture<CachedProfileInformation>> pendingProfiles_;

 private:
  // --- Discovery, OIDC sign-in and interactive authentication ---
  tandrel::async::Future<HomeserverSummary> checkHomeserverIn(
      Uri homeserverUrl, std::optional<bool> fetchAuthMetadata);
  tandrel::async::Future<DiscoveryInformation> fetchWellknown();
  // Whether the server's versions offer refresh tokens.
  tandrel::async::Future<bool> offersTokenRefresh();
  tandrel::async::Future<GetAuthMetadataResponse> oidcMetadata();
  tandrel::async::Future<void> softLogoutRun();
  std::optional<tandrel::async::SharedFuture<void>> pendingSoftLogout_;
  // The server knows no refresh endpoint; a token it refuses is the end.
  bool refreshUnsupported_ = false;
  // Counts the sessions ended by clear, from the moment clearing begins:
  // work that outlived its session finds it changed and leaves no trace.
  std::uint64_t clearedSessions_ = 0;

  // Device-key tracking and the to-device queue.
  std::optional<std::set<std::string>> trackedUsers_;
  std::map<std::string, tandrel::async::TimePoint> keyQueryFailures_;  // server name -> when
  // The lists the running transaction wrote, held once it commits.
  std::map<std::string, DeviceKeysList> stagedDeviceKeys_;
  std::vector<EventPendingDecryption> pendingDecryption_;
  // Set by a 429 of the queue: nothing of it goes out before then.
  std::optional<tandrel::async::TimePoint> toDeviceQueueRetryAt_;
  std::exception_ptr toDeviceQueueBlockedBy_;
  // Holds the queue back after a 429, whether of a direct send or of the queue.
  void noteToDeviceRateLimit(const std::exception_ptr& failure);
  tandrel::async::Future<void> updateUserDeviceKeysIn(std::set<std::string> additionalUsers);

  std::shared_ptr<MatrixSdkDatabase> database_;
  std::unique_ptr<RoomStorage> roomStorage_;
  std::unique_ptr<EncryptionStorage> encryptionStorage_;
  std::shared_ptr<encryption::SyncEncryption> syncEncryption_;
  std::shared_ptr<encryption::Encryption> encryption_;
  std::unique_ptr<ClientEncryptionPort> encryptionPort_;
  // Stored room keys, to the rooms they open.
  tandrel::async::StreamSubscription roomKeysStored_;
  tandrel::async::StreamSubscription roomKeyRequests_;
  tandrel::async::CancellationScope scope_;  // last: ends before what its work uses
};

}  // namespace matrix
