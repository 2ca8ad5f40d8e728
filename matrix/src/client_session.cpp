// Restoring, starting and ending a session.

#include <stdexcept>
#include <string>
#include <utility>

#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/encryption/dehydrated_device_handler.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/client_encryption_port.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/client_init_exception.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {

namespace async = tandrel::async;

namespace {

// The stored session contradicts itself or the server; restoring it again
// can never work.
class InconsistentSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives nullopt for a missing record as well as a missing key, so callers can read from a database
// that holds no session yet.
std::optional<std::string> entry(const std::optional<std::map<std::string, std::string>>& record,
                                 const std::string& key) {
  if (!record) return std::nullopt;
  auto found = record->find(key);
  if (found == record->end()) return std::nullopt;
  return found->second;
}

// Accepts text only if the number uses all of it: "12" gives 12, while "12ms" stops after two of
// four characters and gives nullopt. Text without a number and values too large for the type make
// stoll throw, which also ends in nullopt.
std::optional<std::int64_t> integer(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const auto value = std::stoll(*text, &used);
    if (used == text->size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool isUnknownToken(const MatrixException& error) {
  return error.errcode() == "M_UNKNOWN_TOKEN";
}

// Only the JSON boolean true counts; a missing field, a string or a body that is no object means
// the logout is a hard one.
bool isSoftLogout(const MatrixException& error) {
  const auto& raw = error.raw();
  return raw.is_object() && raw.contains("soft_logout") && raw["soft_logout"] == true;
}

// Only these prove the session dead; network trouble, server errors and an
// unreadable keyring must leave the store for the next attempt.
bool provesSessionInvalid(const std::exception_ptr& error) {
  // Rethrowing is the way to sort an exception_ptr by type. The pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const MatrixException& e) {
    return isUnknownToken(e) && !isSoftLogout(e);
  } catch (const InconsistentSessionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Wraps initSteps with the guard against parallel runs and with the error handling. Both checks
// throw before initRunning_ is set, so a rejected call does not release the guard of the run in
// progress.
async::Future<void> Client::init(InitArguments arguments) {
  if (arguments.newToken && !homeserver && !arguments.newHomeserver) {
    throw ClientInitPreconditionError(
        "init() can not be performed with an access token when no homeserver was specified.");
  }
  if (initRunning_) throw ClientInitPreconditionError("[init()] has been called multiple times!");
  initRunning_ = true;
  // Copied now, because arguments is moved into initSteps and the failure paths below still
  // report.
  const auto report = arguments.onInitStateChanged;
  if (report) report(InitState::initializing);
  Logs::instance().i("Initialize client " + clientName);

  std::exception_ptr failure;
  try {
    co_await initSteps(std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  // Needed for failures and for the early returns of initSteps; a full login has lowered the flag
  // itself by then.
  initRunning_ = false;
  if (!failure) co_return;

  try {
    // A precondition error is a mistake of the caller, not of the session: it is passed on
    // unwrapped, adds no error to the login state stream and never leads to clear().
    std::rethrow_exception(failure);
  } catch (const ClientInitPreconditionError&) {
    if (report) report(InitState::error);
    throw;
  } catch (...) {
  }
  Logs::instance().wtf("Client initialization failed", describeException(failure));
  loginStateStream.addError(failure);
  if (report) report(InitState::error);
  // Wipes the store only on proof. An M_UNKNOWN_TOKEN answer without soft_logout clears it,
  // whereas a timeout leaves it for the next attempt. The caller gets a ClientInitException after
  // either.
  if (provesSessionInvalid(failure)) co_await clear(SessionClearReason::initFailed);
  throw ClientInitException(failure);
}

// Gathers the session from the stored record, lets the arguments override it, completes the owner
// from the server, sets up encryption, stores the result, starts the loads and then the sync.
// Every return before the encryption setup is an early end: a renewed soft-logged-out session, or
// no session at all.
async::Future<void> Client::initSteps(InitArguments arguments) {
  if (loginStateStream.value() == LoginState::loggedIn) {
    throw ClientInitPreconditionError("User is already logged in! Call [logout()] first!");
  }
  const auto record = co_await database_->getClient();
  const auto refreshToken =
      arguments.newRefreshToken ? arguments.newRefreshToken : entry(record, "refresh_token");
  const auto oidcClientId =
      arguments.newOidcClientId ? arguments.newOidcClientId : entry(record, "oidc_client_id");

  const auto storedHomeserver = entry(record, "homeserver_url");
  const auto storedUser = entry(record, "user_id");
  const auto storedToken = entry(record, "token");
  // A record lacking one of these three is not restored, and the members keep what they held
  // before.
  if (storedHomeserver && storedUser && storedToken) {
    if (auto id = integer(entry(record, "client_id"))) legacyClientId = *id;
    try {
      homeserver = Uri::parse(*storedHomeserver);
    } catch (const std::exception& e) {
      // Thrown as this type so that provesSessionInvalid accepts it and init() clears the record,
      // which would fail the same way at each start.
      throw InconsistentSessionError(std::string("Stored homeserver is no address: ") + e.what());
    }
    bearerToken = storedToken;
    // Emptied first, so an absent or unreadable stored expiry does not leave that of an earlier
    // token in place.
    tokenExpiresAt.reset();
    if (auto ms = integer(entry(record, "token_expires_at"))) {
      tokenExpiresAt = async::TimePoint(std::chrono::milliseconds(*ms));
    }
    userID = storedUser;
    deviceID = entry(record, "device_id");
    deviceName = entry(record, "device_name");
    syncFilterId = entry(record, "sync_filter_id");
    prevBatch = entry(record, "prev_batch");
    olmAccount_ = entry(record, "olm_account");
  }

  // A new token replaces the restored identity as a whole: a user or device that was not passed
  // becomes empty and is looked up below. Only the homeserver survives when no new one is given.
  if (arguments.newToken) {
    bearerToken = arguments.newToken;
    tokenExpiresAt = arguments.newTokenExpiresAt;
    if (arguments.newHomeserver) homeserver = arguments.newHomeserver;
    userID = arguments.newUserID;
    deviceID = arguments.newDeviceID;
    deviceName = arguments.newDeviceName;
    olmAccount_ = arguments.newOlmAccount;
  }

  const auto& report = arguments.onInitStateChanged;
  // After a soft logout the rooms and the encryption are still in memory, so the new tokens are
  // stored and the login announced without building anything again.
  if (loginStateStream.value() == LoginState::softLoggedOut) {
    if (refreshToken && bearerToken && userID) co_await storeSession(refreshToken, oidcClientId);
    if (report) report(InitState::finished);
    loginStateStream.add(LoginState::loggedIn);
    co_return;
  }

  // The server tells whose token it is. A known user that differs from the answer makes the
  // session inconsistent, since one user's store must not be continued with another's token.
  if (bearerToken && (!userID || !deviceID)) {
    const auto owner = co_await getTokenOwner();
    if (userID && *userID != owner.userId) {
      throw InconsistentSessionError("The access token belongs to another user");
    }
    userID = owner.userId;
    deviceID = owner.deviceId;
  }

  if (!bearerToken || !homeserver || !userID) {
    dropEncryption();
    loginStateStream.add(LoginState::loggedOut);
    Logs::instance().i("User is not logged in.");
    if (report) report(InitState::finished);
    co_return;
  }

  // Cancels the listeners on the former encryption and lets go of it before a new one is built.
  dropEncryption();
  std::shared_ptr<encryption::Encryption> encryption;
  // Without the library, or if construction throws, the pointer stays null and the login goes on
  // without encryption. An error from encryption->init() below is not caught here and fails the
  // whole init.
  if (olm::olmLibraryInitialised()) {
    try {
      encryption = std::make_shared<encryption::Encryption>(
          encryptionTransport(), encryptionRoomSource(), encryptionDeviceKeys(), database_);
    } catch (...) {
      Logs::instance().e("Error initializing encryption ",
                         describeException(std::current_exception()));
    }
  }
  if (report) report(InitState::settingUpEncryption);
  // It stores its account itself, now and whenever the account changes.
  auto olmAccount = std::exchange(olmAccount_, std::nullopt);
  if (encryption) {
    auto& verifications = encryption->keyVerificationManager();
    verifications.setMethods(verificationMethods);
    verifications.onRequest = [this](std::shared_ptr<KeyVerification> verification) {
      keyVerificationRequestStream.add(std::move(verification));
    };
    if (enableDehydratedDevices) {
      // The closure is stored in the encryption object itself; a shared_ptr in it would form a
      // cycle and keep the object alive forever.
      encryption->dehydratedDeviceSetup = [weak = std::weak_ptr(encryption)](encryption::OpenSSSS& key) {
        const auto held = weak.lock();
        return held ? encryption::dehydratedDeviceSetup(held, key) : async::readyFuture();
      };
    }
    co_await encryption->init(std::move(olmAccount));
  }
  // Comes after the encryption setup, so a new login whose setup throws has not yet written its
  // session record here.
  co_await storeSession(refreshToken, oidcClientId);
  // Published only once its init() is through, so other code does not meet a half-prepared
  // encryption in these members.
  encryption_ = encryption;
  roomEventEncryption = encryption;
  if (encryption) {
    encryption->keyManager().setRoomKeyDelivery(encryptionPort_.get());
    // Both subscriptions are kept in members because their callbacks capture this;
    // dropEncryption() cancels them.
    roomKeyRequests_ = encryption->keyManager().roomKeyRequests().listen(
        [this](const std::shared_ptr<RoomKeyRequest>& request) { roomKeyRequestStream.add(request); });
    roomKeysStored_ = encryption->keyManager().sessionStored().listen([this](const encryption::StoredRoomKey& key) {
      // A key can arrive for a room that is not in the list, hence the null check.
      if (const auto room = getRoomById(key.roomId)) room->_roomKeyStored(key.sessionId);
    });
  }
  setSyncEncryption(std::move(encryption));

  // This load and those below go to scope_ and are shared, so that several callers can await the
  // same run.
  deviceKeysLoaded = scope_.run([this]() -> async::Future<void> {
                             userDeviceKeys = co_await loadUserDeviceKeys(*encryptionStorage_, *this);
                           }).share();
  roomsLoaded = scope_.run([this]() -> async::Future<void> {
                       rooms = co_await roomStorage_->getRoomList(*this);
                       // Until their interrupted sends are looked up again.
                       for (const auto& room : rooms) room->sendQueue.holdForInterruptedSends();
                       _sortRooms();
                     }).share();
  sendsResumed = scope_.run([this]() -> async::Future<void> {
                        co_await *roomsLoaded;
                        // A copy, because rooms may change while a resend is awaited, and that
                        // would invalidate the iteration.
                        const auto loaded = rooms;
                        for (const auto& room : loaded) {
                          std::exception_ptr failure;
                          try {
                            co_await room->resendInterruptedSends();
                          } catch (...) {
                            failure = std::current_exception();
                          }
                          if (!failure) continue;
                          // Cancellation means the work is to stop, so it ends the loop instead of
                          // being logged as one room's failure.
                          if (async::detail::isCancellation(failure)) std::rethrow_exception(failure);
                          // Its own hold is released; the rooms after it still get theirs.
                          Logs::instance().w("Unable to send again what " + room->id +
                                                 " left unsent",
                                             describeException(failure));
                        }
                      }).share();
  accountDataLoaded = scope_.run([this]() -> async::Future<void> {
                             accountData = co_await roomStorage_->getAccountData();
                             const auto pushRules = accountData.find("m.push_rules");
                             // Without stored push rules the evaluator is built from an empty
                             // object, not left with the rules of an earlier session.
                             rebuildPushruleEvaluator(pushRules == accountData.end()
                                                          ? nlohmann::json::object()
                                                          : pushRules->second.content);
                           }).share();
  presences.clear();
  // sendsResumed is not among the awaited loads, so init() does not wait for unsent messages to go
  // out.
  if (arguments.waitUntilLoadCompletedLoaded) {
    co_await *deviceKeysLoaded;
    co_await *roomsLoaded;
    co_await *accountDataLoaded;
  }

  // Lowered before the announcement and before the wait for the first sync. From here on it is the
  // loggedIn state that turns away another init().
  initRunning_ = false;
  loginStateStream.add(LoginState::loggedIn);
  Logs::instance().i("Successfully connected as " +
                     MatrixIdExtension::localpart(*userID).value_or(*userID) + " with " +
                     homeserver->toString());

  // The sync starts in either case; waitForFirstSync decides only whether init() waits for it and
  // reports finished afterwards.
  firstSyncDone = startSync(std::chrono::milliseconds(0)).share();
  if (arguments.waitForFirstSync) co_await *firstSyncDone;
  if (report) report(InitState::finished);
}

// Writes the whole record from the members plus the two values passed in. An empty argument is
// stored as empty, so a caller that wants to keep the old refresh token or OIDC client id must
// hand it over again.
async::Future<void> Client::storeSession(std::optional<std::string> refreshToken,
                                         std::optional<std::string> oidcClientId) {
  ClientRecord record;
  record.deviceId = deviceID;
  record.deviceName = deviceName;
  record.homeserverUrl = homeserver ? homeserver->toString() : "";
  record.oidcClientId = std::move(oidcClientId);
  record.prevBatch = prevBatch;
  record.refreshToken = std::move(refreshToken);
  record.token = bearerToken.value_or("");
  record.tokenExpiresAt = tokenExpiresAt;
  record.userId = userID.value_or("");
  co_await database_->storeClient(std::move(record));
}

async::Future<LoginResponse> Client::login(std::string type, std::string initialDeviceDisplayName,
                                           ClientLoginArguments arguments) {
  if (!homeserver) {
    // The server part of the user id names the server, as a user would type it.
    const auto* user =
        dynamic_cast<const AuthenticationUserIdentifier*>(arguments.identifier.get());
    const auto server = user ? MatrixIdExtension::domain(user->user) : std::nullopt;
    if (!server || server->empty()) throw std::runtime_error("No homeserver specified!");
    // It may carry a port; anything else it holds is no part of the address.
    const auto named = Uri::parse("https://" + *server);
    // For the server part example.org:8448 this checks https with host example.org, port 8448 and
    // an empty path.
    co_await checkHomeserver(
        Uri::build({.scheme = "https", .host = named.host(), .port = named.port(), .path = ""}));
  }
  LoginArguments request;
  // A device id still held, as after a soft logout, is sent along so that the login can continue
  // the same device.
  request.deviceId = deviceID;
  request.identifier = std::move(arguments.identifier);
  request.password = std::move(arguments.password);
  // A refresh token is requested only if onSoftLogout is set; otherwise the short circuit spares
  // the question to the server.
  request.refreshToken = onSoftLogout && co_await offersTokenRefresh();
  request.token = std::move(arguments.token);
  request.user = std::move(arguments.user);
  auto response = co_await MatrixApi::login(std::move(type), initialDeviceDisplayName,
                                            std::move(request));
  // Looked at again because a clear() during the awaited request resets homeserver.
  if (!homeserver) throw std::runtime_error("Registered but homerserver is null.");

  InitArguments session;
  if (response.expiresInMs) {
    // The answer gives a span, the session keeps a point in time: 3600000 ms received at 12:00
    // expires at 13:00.
    session.newTokenExpiresAt =
        async::Clock::current()->now() + std::chrono::milliseconds(*response.expiresInMs);
  }
  session.newToken = response.accessToken;
  session.newRefreshToken = response.refreshToken;
  session.newUserID = response.userId;
  session.newHomeserver = homeserver;
  session.newDeviceName = std::move(initialDeviceDisplayName);
  session.newDeviceID = response.deviceId;
  co_await init(std::move(session));
  co_return response;
}

async::Future<void> Client::logout() {
  // Comes first, while the access token is still valid and the encryption still exists.
  co_await uploadPendingRoomKeys();
  std::exception_ptr failure;
  try {
    // A session from OIDC sign-in ends at its provider; the homeserver's
    // logout does not know its tokens.
    const auto oidcClientId = entry(co_await database_->getClient(), "oidc_client_id");
    if (oidcClientId) {
      co_await revokeOidcToken(*oidcClientId, bearerToken.value_or(""));
    } else {
      co_await MatrixApi::logout();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Logs::instance().e("Logout failed", describeException(failure));
    // The local session ends even if the server could not be told; the caller still gets the
    // error, after the clearing.
    co_await clear(SessionClearReason::logout);
    std::rethrow_exception(failure);
  }
  co_await clear(SessionClearReason::logout);
}

async::Future<void> Client::uploadPendingRoomKeys() {
  // Kept alive: the logout may drop the encryption while this runs.
  if (const auto encryption = encryption_) co_await encryption->keyManager().uploadInboundGroupSessions();
}

async::Future<void> Client::logoutAll() {
  co_await uploadPendingRoomKeys();
  // Built with the token before the clearing takes it away.
  auto request = MatrixApi::logoutAll();
  auto clearing = clear(SessionClearReason::logout);
  std::exception_ptr failure;
  try {
    co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // The clearing is awaited even when the request failed, so it has ended before this returns. If
  // both fail, the caller gets the request's error.
  try {
    co_await std::move(clearing);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) {
    Logs::instance().e("Logout all failed", describeException(failure));
    std::rethrow_exception(failure);
  }
}

async::Future<void> Client::clear(SessionClearReason reason) {
  // Raised before the first co_await, so a token refresh or soft logout that resumes during the
  // clearing already sees that its session is over.
  ++clearedSessions_;
  Logs::instance().i("Clearing the session because of " + toString(reason));
  Logs::instance().clearKeptEvents();
  std::exception_ptr failure;
  try {
    // The sync is stopped before the store is emptied, or it could write answers of the old
    // session into the cleared database.
    co_await abortSync();
    co_await database_->clear();
    backgroundSync = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Logs::instance().e("Unable to clear database", describeException(failure));
    std::exception_ptr deleteFailure;
    try {
      // Second way to get rid of the stored session if clearing it failed. Should this fail too,
      // it is only logged, and the session in memory is reset all the same.
      co_await database_->deleteDatabase();
    } catch (...) {
      deleteFailure = std::current_exception();
    }
    if (deleteFailure) Logs::instance().e("Unable to delete database", describeException(deleteFailure));
    co_await dispose();
  }
  resetSession();
  dropEncryption();
  // Both announcements come last, so listeners find a client without session and encryption.
  sessionClearedStream.add(reason);
  loginStateStream.add(LoginState::loggedOut);
}

bool Client::canEncrypt() const { return roomEventEncryption && roomEventEncryption->canEncrypt(); }

// Ends the subscriptions before the encryption is released. The references are shared, so a task
// that holds its own copy, like uploadPendingRoomKeys(), can still finish with it.
void Client::dropEncryption() {
  roomKeysStored_.cancel();
  roomKeyRequests_.cancel();
  syncEncryption_.reset();
  roomEventEncryption.reset();
  encryption_.reset();
}

// Touches memory only; the store is cleared by clear(). With homeserver gone, the next login() has
// to derive it from the user id unless it is set again.
void Client::resetSession() {
  prevBatch.reset();
  deviceName.reset();
  deviceID.reset();
  userID.reset();
  homeserver.reset();
  syncFilterId.reset();
  bearerToken.reset();
  tokenExpiresAt.reset();
  legacyClientId = 0;
  olmAccount_.reset();
  refreshUnsupported_ = false;
  rooms.clear();
  userDeviceKeys.clear();
  stagedDeviceKeys_.clear();
  trackedUsers_.reset();
  keyQueryFailures_.clear();
  pendingDecryption_.clear();
  toDeviceQueueRetryAt_.reset();
  toDeviceQueueBlockedBy_ = nullptr;
}

// Ends this client object but not the session: the stored record stays and can be restored later.
// The sync is aborted before the database closes, and an error while closing is logged, not
// thrown.
async::Future<void> Client::dispose(bool closeDatabase) {
  disposed_ = true;
  co_await abortSync();
  dropEncryption();
  if (!closeDatabase) co_return;
  std::exception_ptr failure;
  try {
    co_await database_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().w("Failed to close database: ", describeException(failure));
}

}  // namespace matrix
