// Client: the everyday operations on top of the endpoints: transaction ids,
// room lookups, direct and group chats, the ignore list, profiles, avatar,
// password, typing, uploads, push-rule reads and the two drastic store
// operations (clearing the cache, exporting the store).

#include <algorithm>
#include <utility>

#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/own_user_id.hpp"

namespace matrix {

namespace async = tandrel::async;
using async::Future;

namespace {

// A stored profile younger than this is returned without a request, unless it is marked outdated.
constexpr auto kProfileLifetime = std::chrono::hours(24);
// Bounds the wait for the server. When it runs out, getUserProfileIn falls back to the stored
// profile if there is one.
constexpr auto kProfileRequestLimit = std::chrono::seconds(30);

// Passed as initial state when a room is created, so the room is encrypted from its start and not
// by a later event.
StateEvent megolmEncryption() {
  return StateEvent{nlohmann::json{{"algorithm", "m.megolm.v1.aes-sha2"}}, "m.room.encryption"};
}

// Callers that log and swallow errors ask this first and rethrow a cancellation. Otherwise a
// cancelled operation would carry on as if one step had merely failed.
bool isCancellation(const std::exception_ptr& error) {
  return async::detail::isCancellation(error);
}

// The own member event of a room, when the client knows its user id.
std::shared_ptr<StrippedStateEvent> ownMemberEvent(const Client& client, const Room& room) {
  if (!client.userID) return nullptr;
  return room.getState("m.room.member", *client.userID);
}

// True only while the invite is pending: the sender of the own member event is then the one who
// invited. After a join that event no longer tells this, hence the membership check first.
bool invitedBy(const Client& client, const Room& room, const std::string& userId) {
  if (room.membership != Membership::invite) return false;
  const auto own = ownMemberEvent(client, room);
  return own && own->senderId == userId;
}

void requireValidMxid(const std::string& userId) {
  if (!MatrixIdExtension::isValidMatrixIdStrict(userId)) {
    throw Exception(userId + " is not a valid mxid!");
  }
}

// Whether the server asks, in its one flow, for the password stage.
bool asksForPassword(const MatrixException& error) {
  // With two or more flows the answer is false, even if one of them has the password stage. The
  // single flow may contain further stages besides the password.
  if (!error.requireAdditionalAuthentication()) return false;
  const auto flows = error.authenticationFlows();
  if (!flows || flows->size() != 1) return false;
  const auto& stages = flows->front().stages;
  return std::find(stages.begin(), stages.end(), "m.login.password") != stages.end();
}

}  // namespace

std::shared_ptr<Room> Client::getRoomByAlias(const std::string& alias) const {
  if (alias.empty()) return nullptr;
  for (const auto& room : rooms) {
    if (room->canonicalAlias() == alias) return room;
  }
  return nullptr;
}

// An unknown room counts as not joined.
bool Client::isJoinedRoom(const std::string& roomId) const {
  const auto room = getRoomById(roomId);
  return room && room->membership == Membership::join;
}

// Looks in two places, in order: the joined rooms listed as direct chats with the user, then
// pending direct invites from that user. The result can therefore be a room that still has to be
// joined, which startDirectChatIn handles.
std::optional<std::string> Client::getDirectChatFromUserId(const std::string& userId) const {
  const auto chats = directChats();
  if (const auto listed = chats.find(userId); listed != chats.end()) {
    // Without a last event a room counts as the oldest.
    const auto time = [](const Room& room) {
      return room.lastEvent ? room.lastEvent->originServerTs : Timestamp::min();
    };
    std::shared_ptr<Room> newest;
    for (const auto& roomId : listed->second) {
      const auto room = getRoomById(roomId);
      if (!room || room->membership != Membership::join) continue;
      // The comparison is strict, so of two rooms with equal times the one listed first is kept.
      if (!newest || time(*room) > time(*newest)) newest = room;
    }
    if (newest) return newest->id;
  }
  for (const auto& room : rooms) {
    if (!invitedBy(*this, *room, userId)) continue;
    // The member event exists here, because invitedBy has just found it with the same lookup.
    const auto& content = ownMemberEvent(*this, *room)->content;
    const auto direct = content.is_object() ? content.find("is_direct") : content.end();
    // Compared as JSON, so only the boolean true counts and a string "true" does not.
    if (content.is_object() && direct != content.end() && *direct == true) return room->id;
  }
  return std::nullopt;
}

Future<std::string> Client::startDirectChat(std::string userId, StartDirectChatOptions options) {
  return scope().run(
      [this, userId = std::move(userId), options] { return startDirectChatIn(userId, options); });
}

// Reuses an existing chat if allowed, otherwise creates an encrypted or plain room and records it
// as a direct chat. The steps are separate from startDirectChat, which runs them inside the
// client's scope.
Future<std::string> Client::startDirectChatIn(std::string userId, StartDirectChatOptions options) {
  // The processing changes a room's membership before syncStream announces
  // the answer, so a room not joined here is still to come in a later one.
  if (!options.skipExistingChat) {
    if (const auto existing = getDirectChatFromUserId(userId)) {
      if (const auto room = getRoomById(*existing)) {
        if (room->membership == Membership::join) co_return room->id;
        if (room->membership == Membership::invite) {
          co_await room->join();
          // If the membership is leave after the join, the invite led nowhere, and control falls
          // through to creating a new room.
          if (room->membership != Membership::leave) {
            if (options.waitForSync && !isJoinedRoom(room->id)) {
              co_await waitForRoomInSync(room->id, true);
            }
            co_return room->id;
          }
        }
      }
    }
  }

  // By default encrypted when this device can and the partner has a device
  // that can read it.
  bool encrypt = false;
  if (options.enableEncryption) {
    // An explicit choice wins in both directions, and the partner's keys are then not looked up.
    encrypt = *options.enableEncryption;
  } else if (encryption_ && encryption_->enabled()) {
    encrypt = co_await userOwnsEncryptionKeys(userId);
  }
  std::optional<std::vector<StateEvent>> initialState;
  if (encrypt) initialState = std::vector<StateEvent>{megolmEncryption()};
  CreateRoomArguments arguments;
  arguments.invite = std::vector<std::string>{userId};
  arguments.isDirect = true;
  const auto roomId = co_await createRoom(std::move(initialState), std::nullopt,
                                          CreateRoomPreset::trustedPrivateChat, arguments);
  if (options.waitForSync && !isJoinedRoom(roomId)) co_await waitForRoomInSync(roomId, true);

  // Without waiting for the sync the room may not be in the list yet. A temporary Room with the
  // right id is enough to record the direct chat, and it is not added to the list.
  auto room = getRoomById(roomId);
  if (!room) room = std::make_shared<Room>(roomId, *this);
  co_await room->addToDirectChat(userId);
  co_return roomId;
}

Future<std::string> Client::createGroupChat(std::optional<std::string> groupName,
                                            CreateGroupChatOptions options) {
  return scope().run([this, groupName = std::move(groupName), options = std::move(options)] {
    return createGroupChatIn(groupName, options);
  });
}

// Without an explicit choice the room is encrypted when the client can encrypt and the preset is
// not the public one. Asking for encryption explicitly also encrypts a public room.
Future<std::string> Client::createGroupChatIn(std::optional<std::string> groupName,
                                              CreateGroupChatOptions options) {
  const bool encrypt = options.enableEncryption.value_or(
      encryptionEnabled() && options.preset != CreateRoomPreset::publicChat);
  auto initialState = std::move(options.initialState);
  if (encrypt) {
    if (!initialState) initialState.emplace();
    // An encryption event supplied by the caller is kept, with its own settings, and no second one
    // is added.
    const bool present =
        std::any_of(initialState->begin(), initialState->end(),
                    [](const auto& state) { return state.type == "m.room.encryption"; });
    if (!present) initialState->push_back(megolmEncryption());
  }
  CreateRoomArguments arguments;
  arguments.name = std::move(groupName);
  arguments.visibility = options.visibility;
  const auto roomId =
      co_await createRoom(std::move(initialState), std::move(options.powerLevelContentOverride),
                          options.preset, arguments);
  // Any known membership ends the wait here, whereas startDirectChatIn insists on a joined room.
  if (options.waitForSync && !getRoomById(roomId)) co_await waitForRoomInSync(roomId, true);
  co_return roomId;
}

// The user ids are the keys of the ignored_users object; the values carry nothing that is used
// here. Missing or malformed account data gives an empty list instead of an error.
std::vector<std::string> Client::ignoredUsers() const {
  std::vector<std::string> users;
  const auto found = accountData.find("m.ignored_user_list");
  if (found == accountData.end() || !found->second.content.is_object()) return users;
  const auto& content = found->second.content;
  const auto ignored = content.find("ignored_users");
  if (ignored == content.end() || !ignored->is_object()) return users;
  for (const auto& [userId, value] : ignored->items()) users.push_back(userId);
  return users;
}

// Replaces the whole list on the server, so callers must pass the complete new list and not just
// the change. Duplicate ids collapse into one key. If the upload fails, the cache is left
// untouched.
Future<void> Client::writeIgnoredUsers(std::vector<std::string> userIds) {
  auto ignored = nlohmann::json::object();
  for (const auto& userId : userIds) ignored[userId] = nlohmann::json::object();
  co_await setAccountData(requireUserId(*this), "m.ignored_user_list",
                          {{"ignored_users", std::move(ignored)}});
  co_await clearCache();
}

// Leaves the direct chats with the user and declines their pending invites first, then writes the
// list. The order matters because writing ends in clearCache, which empties the rooms this loop
// goes through.
Future<void> Client::ignoreUser(std::string userId) {
  return scope().run([this, userId = std::move(userId)]() -> Future<void> {
    requireValidMxid(userId);
    // A copy: the list may change while a leave is awaited.
    const auto known = rooms;
    for (const auto& room : known) {
      if (!invitedBy(*this, *room, userId) && room->directChatMatrixID() != userId) continue;
      std::exception_ptr failure;
      try {
        co_await room->leave();
      } catch (...) {
        failure = std::current_exception();
      }
      // One room that cannot be left does not stop the others or the ignoring itself; only a
      // cancellation ends the whole operation.
      if (!failure) continue;
      if (isCancellation(failure)) std::rethrow_exception(failure);
      Logs::instance().w("Unable to leave room with blocked user " + userId,
                         describeException(failure));
    }
    // Read after the leaves, so a change that arrived meanwhile is not overwritten with an older
    // list. A user already listed is not added twice, but the list is still written and the cache
    // cleared.
    auto ignored = ignoredUsers();
    if (std::find(ignored.begin(), ignored.end(), userId) == ignored.end()) {
      ignored.push_back(userId);
    }
    co_await writeIgnoredUsers(std::move(ignored));
  });
}

Future<void> Client::unignoreUser(std::string userId) {
  return scope().run([this, userId = std::move(userId)]() -> Future<void> {
    requireValidMxid(userId);
    auto ignored = ignoredUsers();
    const auto found = std::find(ignored.begin(), ignored.end(), userId);
    // Thrown before anything is written, so a mistaken call does not cost a cleared cache.
    if (found == ignored.end()) throw Exception(userId + " is not in the ignore list!");
    ignored.erase(found);
    co_await writeIgnoredUsers(std::move(ignored));
  });
}

Future<CachedProfileInformation> Client::getUserProfile(std::string userId) {
  return scope().run([this, userId = std::move(userId)] { return getUserProfileIn(userId); });
}

// Tries a fresh stored profile, then a request already running for the same user, then a new
// request. If the request fails, a stale stored profile is still preferred to an error.
Future<CachedProfileInformation> Client::getUserProfileIn(std::string userId) {
  const auto stored = co_await roomStorage_->getUserProfile(userId);
  // Both conditions must hold. A profile updated 25 hours ago, or a newer one marked outdated,
  // leads to a request.
  if (stored && !stored->outdated &&
      async::Clock::current()->now() - stored->updated < kProfileLifetime) {
    co_return *stored;
  }

  async::SharedFuture<CachedProfileInformation> request;
  // Callers asking for the same user at the same time share one request instead of each sending
  // their own.
  if (const auto pending = pendingProfiles_.find(userId); pending != pendingProfiles_.end()) {
    request = pending->second;
  } else {
    request = fetchUserProfile(userId).share();
    request.ignoreErrors();
    // One that already ended has removed its entry.
    if (!request.isDone()) pendingProfiles_.insert_or_assign(userId, request);
  }

  std::exception_ptr failure;
  try {
    co_return co_await request;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isCancellation(failure)) std::rethrow_exception(failure);
  Logs::instance().d("Unable to fetch profile from server", describeException(failure));
  if (stored) co_return *stored;
  std::rethrow_exception(failure);
}

// Does the request and the storing for getUserProfileIn. It removes its own entry from
// pendingProfiles_ on success and on failure; a leftover entry would hand its finished result to
// later callers.
Future<CachedProfileInformation> Client::fetchUserProfile(std::string userId) {
  std::exception_ptr failure;
  try {
    // The qualifier selects the plain endpoint. Unqualified, the name would mean the cached lookup
    // above, which leads back to this method.
    const auto profile =
        co_await async::timeout(MatrixApi::getUserProfile(userId), kProfileRequestLimit);
    pendingProfiles_.erase(userId);
    auto cached =
        CachedProfileInformation::fromProfile(profile, false, async::Clock::current()->now());
    co_await roomStorage_->storeUserProfile(userId, cached);
    co_return cached;
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers the failures before the first erase. After that one, erasing a missing key does
  // nothing.
  pendingProfiles_.erase(userId);
  std::rethrow_exception(failure);
}

// A failed lookup yields a profile with only the user id, so callers can show something without
// handling errors. Cancellation is still passed on.
Future<Profile> Client::getProfileFromUserId(std::string userId) {
  return scope().run([this, userId = std::move(userId)]() -> Future<Profile> {
    std::exception_ptr failure;
    try {
      const auto profile = co_await getUserProfile(userId);
      co_return Profile{profile.avatarUrl, profile.displayname, userId};
    } catch (...) {
      failure = std::current_exception();
    }
    if (isCancellation(failure)) std::rethrow_exception(failure);
    Logs::instance().d("Unable to fetch profile for " + userId, describeException(failure));
    co_return Profile{std::nullopt, std::nullopt, userId};
  });
}

Future<Profile> Client::fetchOwnProfile() { return getProfileFromUserId(requireUserId(*this)); }

// A null file removes the avatar: nothing is uploaded and an empty avatar_url is sent.
Future<void> Client::setAvatar(std::shared_ptr<const MatrixFile> file) {
  return scope().run([this, file = std::move(file)]() -> Future<void> {
    // Fetched before the upload, so the profile change applies to the user who was signed in when
    // the call began.
    const auto userId = requireUserId(*this);
    std::string avatarUrl;
    if (file) {
      const auto uri = co_await uploadContent(
          file->bytes(), {.filename = file->name(), .contentType = file->mimeType()});
      avatarUrl = uri.toString();
    }
    co_await setProfileField(userId, "avatar_url", {{"avatar_url", avatarUrl}});
  });
}

// Tries once, and once more if the server answers with a password stage. The second attempt
// carries the session id from that answer, which ties it to the authentication the server has
// begun.
Future<void> Client::changePassword(std::string newPassword,
                                    std::shared_ptr<const AuthenticationData> auth,
                                    std::optional<std::string> oldPassword) {
  return scope().run([this, newPassword = std::move(newPassword), auth = std::move(auth),
                      oldPassword = std::move(oldPassword)]() mutable -> Future<void> {
    const auto userId = userID;
    // Dereferences both optionals, so it may be called only after oldPassword and userId have been
    // checked. Both call sites do that.
    const auto withPassword =
        [&](std::optional<std::string> session) -> std::shared_ptr<const AuthenticationData> {
      return std::make_shared<AuthenticationPassword>(
          *oldPassword, AuthenticationUserIdentifier(*userId), std::move(session));
    };
    // With an old password at hand, this replaces the authentication the caller passed in.
    if (oldPassword && userId) auth = withPassword(std::nullopt);
    std::optional<std::string> session;
    try {
      co_await MatrixApi::changePassword(newPassword, auth);
      co_return;
    } catch (const MatrixException& error) {
      if (!asksForPassword(error) || !oldPassword || !userId) throw;
      // Only the session id is kept here, because a coroutine cannot await inside a catch block.
      // The second attempt has to follow after it.
      session = error.session();
    }
    co_await MatrixApi::changePassword(newPassword, withPassword(std::move(session)));
  });
}

Future<void> Client::setTyping(std::string userId, std::string roomId, bool typing,
                               std::optional<std::chrono::milliseconds> timeout) {
  return scope().run([this, userId = std::move(userId), roomId = std::move(roomId), typing,
                      timeout]() -> Future<void> {
    // Awaited first, so a failed typing request also skips the key preparation.
    co_await MatrixApi::setTyping(userId, roomId, typing, timeout);
    // So the first message goes out sooner; not awaited.
    const auto room = getRoomById(roomId);
    if (typing && room && room->encrypted() && canEncrypt()) {
      // The task outlives this call, so it holds its own copies of the encryption pointer and the
      // room id. Its errors are only logged, since nobody awaits it and the typing notice has
      // already succeeded.
      tandrel::async::spawn(scope().run([encryption = encryption_, roomId]() -> Future<void> {
        try {
          co_await encryption->keyManager().prepareOutboundGroupSession(roomId);
        } catch (const async::CancelledException&) {
        } catch (...) {
          Logs::instance().w("Could not prepare the room key of " + roomId,
                             describeException(std::current_exception()));
        }
      }));
    }
  });
}

// Checks the size, uploads, and then keeps small files in the local store under the address the
// server returned, where a later read can find them without a download.
Future<Uri> Client::uploadContent(Bytes bytes, UploadContentOptions options) {
  return scope().run([this, bytes = std::move(bytes),
                      options = std::move(options)]() mutable -> Future<Uri> {
    // Taken before the bytes can be moved away, because both the limit and the cache decision
    // depend on it.
    const auto size = static_cast<std::int64_t>(bytes.size());
    const auto config = co_await getConfig();
    // A file exactly at the limit passes. If the server names no limit, the check is skipped and
    // the server decides.
    if (config.mUploadSize && size > *config.mUploadSize) {
      throw FileTooBigMatrixException(size, *config.mUploadSize);
    }
    auto contentType = options.contentType;
    // A type given by the caller wins; otherwise it is worked out from the file name, or an empty
    // one, and the bytes.
    if (!contentType) contentType = lookupMimeType(options.filename.value_or(""), bytes);
    const bool cache = size <= database_->maxFileSize();
    // Copied only when the cache keeps the bytes too.
    const auto uri = co_await MatrixApi::uploadContent(cache ? bytes : std::move(bytes),
                                                       contentType, options.filename);
    if (cache) co_await database_->storeFile(uri, std::move(bytes));
    co_return uri;
  });
}

// Returns nothing when the rules have not arrived or lack a global part, so callers can tell that
// apart from an empty set of rules.
std::optional<PushRuleSet> Client::globalPushRules() const {
  const auto data = accountData.find("m.push_rules");
  if (data == accountData.end()) return std::nullopt;
  const auto& content = data->second.content;
  if (!content.is_object()) return std::nullopt;
  const auto global = content.find("global");
  if (global == content.end()) return std::nullopt;
  return TryGetPushRule::tryFromJson(*global);
}

// Reads the raw account data and looks only at the master rule, which suppresses all notifications
// while it is enabled.
bool Client::allPushNotificationsMuted() const {
  const auto data = accountData.find("m.push_rules");
  if (data == accountData.end()) return false;
  const auto rules = data->second.content.value(nlohmann::json::json_pointer("/global/override"),
                                                nlohmann::json());
  // A missing path yields null, which is not an array, so absent rules count as not muted.
  if (!rules.is_array()) return false;
  for (const auto& rule : rules) {
    if (!rule.is_object() || rule.value("rule_id", nlohmann::json()) != ".m.rule.master") continue;
    const auto enabled = rule.value("enabled", nlohmann::json());
    // The first master rule decides. An enabled value that is missing or not a boolean counts as
    // not muted.
    return enabled.is_boolean() && enabled.get<bool>();
  }
  return false;
}

// Drops the synced state in memory and in the store, then lets the sync build it again. Callers
// must not rely on rooms they looked up before, since the list is emptied.
Future<void> Client::clearCache() {
  return scope().run([this]() -> Future<void> {
    // Has to come first: a sync still running could write rooms or a new position into the state
    // being cleared.
    co_await abortSync();
    // Without a stored position the next sync starts from the beginning. Keeping it would bring
    // only later changes, and the cleared rooms would stay missing.
    prevBatch.reset();
    trackedUsers_.reset();
    rooms.clear();
    co_await database_->clearCache();
    pendingDecryption_.clear();
    if (encryption_) encryption_->keyManager().clearOutboundGroupSessions();
    // Announced once the store is empty and before the sync is switched on again, so listeners
    // hear of the clearing before new data comes in.
    cacheClearedStream.add(true);
    setBackgroundSync(true);
  });
}

// The sync is stopped so that the store does not change under the export. It is not started again
// here; a caller who goes on using the client must do that.
Future<std::string> Client::exportDump() {
  return scope().run([this]() -> Future<std::string> {
    co_await abortSync();
    co_return co_await database_->exportDump();
  });
}

// Shuts the client down before clearing, so nothing is still running on the data as it goes. The
// reason passed on marks this as the end of an export and not an ordinary logout.
Future<void> Client::clearAfterExportDump() {
  return scope().run([this]() -> Future<void> {
    co_await dispose(false);
    co_await clear(SessionClearReason::exportDump);
  });
}

}  // namespace matrix
