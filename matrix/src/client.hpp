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
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/matrix_api.hpp"
#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/presence.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/logs.hpp"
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

 // The work of the client and its rooms runs under this scope, so it stops
  // when the client ends instead of resuming into it.
  tandrel::async::CancellationScope& scope() { return scope_; }

  // Sync processing and the room list order (client_sync.cpp).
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

 private:
  std::shared_ptr<MatrixSdkDatabase> database_;
  std::unique_ptr<RoomStorage> roomStorage_;
  tandrel::async::CancellationScope scope_;  // last: ends before what its work uses
};

}  // namespace matrix
