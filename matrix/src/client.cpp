/*
 * Constructs a client from its options and answers small lookups on it: which state types matter,
 * which events may be a room's last one, and which held room has a given id. The constructor fixes
 * the options in members, then builds the storage helpers, the encryption port and the transport
 * in its body, after checking that there is a store. The type lists and the zone key are
 * function-local statics shared by all clients of the process. The rest turns the client's enums
 * into text.
 */
#include "matrix/src/client.hpp"

#include <algorithm>
#include <utility>

#include "matrix/src/client_encryption_port.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/http_timeout.hpp"
#include "matrix/src/utils/soup_http_client.hpp"

namespace matrix {

namespace {

// Keeps the caller's types in place and appends what is missing: {"m.room.name", "x"} ends up with
// those two and then the other seven. The loop walks the static list, so growing `types` does not
// disturb it.
std::vector<std::string> withAlwaysImportant(std::vector<std::string> types) {
  for (const auto& type : Client::kAlwaysImportantStateEvents()) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  return types;
}

// Lets the server leave out member events the sent timeline does not need, so the members a sync
// brings may be only part of a room's.
Filter lazyLoadingFilter() {
  Filter filter;
  filter.room.state.lazyLoadMembers = true;
  return filter;
}

std::shared_ptr<HttpClient> transport(std::shared_ptr<HttpClient> given,
                                      std::chrono::milliseconds timeout) {
  if (!given) {
    if (const auto* installed = tandrel::async::Zone::current()->get(Client::httpClientZoneKey())) {
      given = *installed;
    }
  }
  // Tested again rather than in an else, since the zone may have no client installed or hold a
  // null one.
  if (!given) given = std::make_shared<SoupHttpClient>();
  return std::make_shared<FixedTimeoutHttpClient>(std::move(given), timeout);
}

}  // namespace

const std::vector<std::string>& Client::kAlwaysImportantStateEvents() {
  // Built on first use and never changed, so the returned reference stays valid for callers that
  // keep it.
  static const std::vector<std::string> types = {
      "m.room.name",      "m.room.avatar", "m.room.encryption", "m.room.canonical_alias",
      "m.room.tombstone", "m.space.child", "m.space.parent",    "m.room.create"};
  return types;
}

const std::vector<std::string>& Client::kRoomPreviewLastEvents() {
  static const std::vector<std::string> types = {
      "m.room.message", "m.room.encrypted", "m.sticker",     "m.call.invite",
      "m.call.answer",  "m.call.reject",    "m.call.hangup", "com.corvane.call.member"};
  return types;
}

const tandrel::async::ZoneKey<std::shared_ptr<HttpClient>>& Client::httpClientZoneKey() {
  // Whoever installs a client and transport(), which looks it up, must use this same key object.
  static const tandrel::async::ZoneKey<std::shared_ptr<HttpClient>> key;
  return key;
}

// Options are moved out member by member, so httpClient and logLevel are still intact in the body.
// Members are initialised in the order the class declares them, not in the order listed here.
Client::Client(std::string clientName, std::shared_ptr<MatrixSdkDatabase> database,
               ClientOptions options)
    : clientName(std::move(clientName)),
      syncFilter(lazyLoadingFilter()),
      verificationMethods(std::move(options.verificationMethods)),
      importantStateEvents(withAlwaysImportant(std::move(options.importantStateEvents))),
      supportedLoginTypes(std::move(options.supportedLoginTypes)),
      sendTimelineEventTimeout(options.sendTimelineEventTimeout),
      defaultNetworkRequestTimeout(options.defaultNetworkRequestTimeout),
      shareKeysWith(options.shareKeysWith),
      enableDehydratedDevices(options.enableDehydratedDevices),
      nativeImplementations(options.nativeImplementations ? options.nativeImplementations
                                                          : NativeImplementations::dummy()),
      onSoftLogout(std::move(options.onSoftLogout)),
      database_(std::move(database)) {
  // Tests the member, as the parameter has been moved from. It must precede the storage helpers,
  // which are built on the store.
  if (!database_) throw std::invalid_argument("A client needs its store");
  roomStorage_ = std::make_unique<RoomStorage>(database_);
  encryptionStorage_ = std::make_unique<EncryptionStorage>(database_);
  // The client is still under construction here, so the port's constructor cannot use
  // shared_from_this on it.
  encryptionPort_ = std::make_unique<ClientEncryptionPort>(*this);
  // Looks at the zone current during construction; a client installed in a zone later has no
  // effect on this one.
  httpClient = transport(std::move(options.httpClient), defaultNetworkRequestTimeout);
  if (options.logLevel) Logs::instance().level = *options.logLevel;
  registerDefaultCommands();
}

// Rooms a screen still holds see the client gone (Room::client throws).
Client::~Client() = default;

// This and the next two accessors give the same port object under different interfaces; the client
// owns it, so the references must not outlive the client.
encryption::EncryptionTransport& Client::encryptionTransport() { return *encryptionPort_; }

encryption::EncryptionDeviceKeys& Client::encryptionDeviceKeys() { return *encryptionPort_; }

const encryption::EncryptionRoomSource& Client::encryptionRoomSource() const {
  return *encryptionPort_;
}

bool Client::isImportantStateEvent(const std::string& type) const {
  // Searches the merged list, so the always-important types match whatever the options named.
  return std::find(importantStateEvents.begin(), importantStateEvents.end(), type) !=
         importantStateEvents.end();
}

bool Client::isRoomPreviewLastEvent(const std::string& type) const {
  const auto& types = kRoomPreviewLastEvents();
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::shared_ptr<Room> Client::getRoomById(const std::string& id) const {
  // Where a room was last found: one answer asks for the same room once per
  // event. Only a hint, checked before it is used, so clients may share it.
  static thread_local std::size_t lastFoundRoom = 0;
  // Both tests are needed: the list may have shrunk or been reordered since, or the position may
  // come from another client. A hint of 5 with three rooms falls through to the full search.
  if (lastFoundRoom < rooms.size() && rooms[lastFoundRoom]->id == id) {
    return rooms[lastFoundRoom];
  }
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    if (rooms[i]->id == id) {
      lastFoundRoom = i;
      return rooms[i];
    }
  }
  // A miss leaves the hint as it was.
  return nullptr;
}

namespace {

// The value is used as an index, so `members` must follow the enum's declaration order:
// LoginState::softLoggedOut is 2 and gives "LoginState.softLoggedOut". A value past the end makes
// at() throw std::out_of_range.
template <class E, std::size_t N>
std::string enumText(const char* name, E value, const std::array<const char*, N>& members) {
  return std::string(name) + "." + members.at(static_cast<std::size_t>(value));
}

}  // namespace

// Here and below, keep the written array size and the names in step with the enum: with too few
// names the array still compiles, with null pointers in the remaining places.
std::string toString(LoginState value) {
  return enumText("LoginState", value,
                  std::array<const char*, 3>{"loggedIn", "loggedOut", "softLoggedOut"});
}
std::string toString(InitState value) {
  return enumText("InitState", value,
                  std::array<const char*, 5>{"initializing", "migratingDatabase",
                                             "settingUpEncryption", "finished", "error"});
}
std::string toString(SyncStatus value) {
  return enumText("SyncStatus", value,
                  std::array<const char*, 5>{"waitingForResponse", "processing", "cleaningUp",
                                             "finished", "error"});
}
std::string toString(SessionClearReason value) {
  return enumText("SessionClearReason", value,
                  std::array<const char*, 5>{"logout", "unknownToken", "softLogoutRefreshFailed",
                                             "initFailed", "exportDump"});
}
// Unlike the enums above, this one is not declared in client.hpp, so a change to its members is
// easily missed here.
std::string toString(ShareKeysWith value) {
  return enumText("ShareKeysWith", value,
                  std::array<const char*, 4>{"all", "crossVerifiedIfEnabled", "crossVerified",
                                             "directlyVerifiedOnly"});
}

}  // namespace matrix
