// The members of a room: found in memory first, then in the store, the
// server's room state and the user's profile.

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {

using tandrel::async::Future;
using tandrel::async::SharedFuture;

namespace {

// An exception_ptr can be examined only by throwing it again. It must not be null, as rethrowing a
// null one is undefined.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const tandrel::async::CancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A member state event of the room, whatever form it was kept in.
User asMember(const StrippedStateEvent& state, const std::shared_ptr<Room>& room) {
  if (const auto* user = dynamic_cast<const User*>(&state)) return *user;
  // An Event bound to another Room object is not converted, since its user would refer to that
  // object; the User is then built from the plain fields with this room.
  if (const auto* event = dynamic_cast<const Event*>(&state); event && event->room() == room) {
    return event->asUser();
  }
  User user(state.content, state.senderId, state.stateKey, room);
  user.type = state.type;
  return user;
}

std::optional<User> memberInMemory(const std::shared_ptr<Room>& room, const std::string& id) {
  const auto state = room->getState("m.room.member", id);
  if (!state) return std::nullopt;
  return asMember(*state, room);
}

bool inFilter(const std::vector<Membership>& filter, Membership membership) {
  return std::find(filter.begin(), filter.end(), membership) != filter.end();
}

// The first character upper-cased, the rest as it is.
std::string capitalised(const std::string& word) {
  // Text that is not valid UTF-8 must not reach the GLib functions below, so only its first byte
  // is changed. The word must not be empty, which calcDisplayname checks before the call.
  if (!g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) {
    auto result = word;
    result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
    return result;
  }
  // Counted in bytes, as the first character may take several. Its upper case can be longer too: ß
  // becomes SS, which is why the result is put together instead of changed in place.
  const auto firstLength = static_cast<std::size_t>(g_utf8_next_char(word.data()) - word.data());
  gchar* upper = g_utf8_strup(word.data(), static_cast<gssize>(firstLength));
  std::string result(upper);
  g_free(upper);
  return result + word.substr(firstLength);
}

std::string trimmed(const std::string& text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto end = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  // For text of nothing but spaces the two searches pass each other: with two spaces begin stands
  // at 2 and end at 0, and the result is empty.
  return begin < end ? std::string(begin, end) : std::string();
}

// Both callers run this inside a transaction, so the rows of one list go in together or not at
// all.
Future<void> storeMembers(std::shared_ptr<Room> room, std::vector<User> users) {
  auto& client = room->client();
  for (const auto& user : users) {
    co_await client.roomStorage().storeEventUpdate(room->id, std::make_shared<User>(user),
                                                   EventUpdateType::state, client);
  }
}

// The member event as the server holds it, stored but not set in memory.
Future<std::optional<User>> requestMemberState(std::shared_ptr<Room> room, std::string userId,
                                               bool ignoreErrors) {
  Logs::instance().v("Request missing user " + userId + " in room " + room->id +
                     " from the server...");
  auto& client = room->client();
  std::exception_ptr failure;
  try {
    const auto content = co_await client.getRoomStateWithKey(room->id, userId);
    User user(userId, room, tryGet<std::string>(content, "membership", TryGet::required),
              tryGet<std::string>(content, "displayname", TryGet::silent),
              tryGet<std::string>(content, "avatar_url", TryGet::silent));
    co_await client.database()->transaction(
        [room, user] { return storeMembers(room, std::vector<User>{user}); });
    co_return user;
  } catch (const MatrixException&) {
    // Not a member, or not visible to us.
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  // ignoreErrors does not cover a cancel, which has to reach the caller so that the work stops.
  if (!ignoreErrors || isCancellation(failure)) std::rethrow_exception(failure);
  Logs::instance().w("Unable to request the user " + userId + " from the server",
                     describeException(failure));
  co_return std::nullopt;
}

// Each source is asked only when the earlier ones leave a gap, from the cheapest to the dearest.
// Whatever was found is put in memory at the end, so that the next lookup needs no wait.
Future<std::optional<User>> requestUserIn(std::shared_ptr<Room> room, Room::UserRequestKey key) {
  auto& client = room->client();
  const auto& mxID = key.mxID;
  auto member = memberInMemory(room, mxID);
  if (room->partial) {
    // While the room is only partly loaded, a row from the store replaces what memory had.
    if (auto stored = co_await client.roomStorage().getUser(mxID, room)) member = std::move(stored);
  }
  if (!member) member = co_await requestMemberState(room, mxID, key.ignoreErrors);

  const bool gone = member && (member->membership() == Membership::ban ||
                               member->membership() == Membership::leave);
  // The profile is needed for someone with no member event at all, and for someone who left or was
  // banned and whose event has no name. A joined member without a name does not cause the request.
  if (key.requestProfile && (!member || (gone && !member->displayName()))) {
    std::exception_ptr failure;
    try {
      // Through the client's day-long profile cache.
      const auto profile = co_await client.getUserProfile(mxID);
      // The profile supplies name and avatar but no membership. A banned member stays banned, and
      // a user without a member event counts as having left.
      member =
          User(mxID, room, member ? std::string(wire(member->membership())) : std::string("leave"),
               profile.displayname,
               profile.avatarUrl ? std::optional(profile.avatarUrl->toString()) : std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // With errors ignored, the member found earlier is still used, even if it has no name.
      if (!key.ignoreErrors || isCancellation(failure)) std::rethrow_exception(failure);
      bool notFound = false;
      try {
        std::rethrow_exception(failure);
      } catch (const MatrixException& e) {
        notFound = e.errcode() == "M_NOT_FOUND";
      } catch (...) {
      }
      if (notFound) {
        Logs::instance().v("Unable to request the profile " + mxID +
                           " from the server (user not found)");
      } else {
        Logs::instance().w("Unable to request the profile " + mxID + " from the server",
                           describeException(failure));
      }
    }
  }
  if (!member) co_return std::nullopt;

  // When memory already shows the same name and avatar, nothing is written and no update is
  // announced.
  if (const auto known = memberInMemory(room, mxID);
      known && known->displayName() == member->displayName() &&
      known->avatarUrl() == member->avatarUrl()) {
    co_return member;
  }
  // Set before the update is announced, so whoever reacts to it already reads the new member.
  room->setState(std::make_shared<User>(*member));
  room->onUpdate.add(room->id);
  co_return member;
}

// Gives each caller a future of its own over the one shared request. The parameter is taken by
// value, so the frame holds on to the shared state during the wait.
Future<std::optional<User>> readShared(SharedFuture<std::optional<User>> request) {
  co_return co_await request;
}

Future<std::vector<User>> requestParticipantsIn(std::shared_ptr<Room> room,
                                                std::vector<Membership> membershipFilter,
                                                bool suppressWarning, std::optional<bool> cache,
                                                bool refreshList) {
  auto& client = room->client();
  // Rows from the store go into memory first, which may complete the list without asking the
  // server.
  if (!room->participantListComplete() || room->partial) {
    for (auto& user : co_await client.roomStorage().getUsers(room)) {
      room->setState(std::make_shared<User>(std::move(user)));
    }
  }
  // Counted again, as the rows just loaded may have filled the gap. With refreshList the server is
  // asked even if the list is complete.
  if (room->participantListComplete() && !refreshList) {
    co_return room->getParticipants(membershipFilter);
  }

  // If the caller leaves cache open, encrypted rooms store the list and others do not. A list that
  // is not stored is not set in memory either and exists only in the result.
  const bool store = cache.value_or(room->encrypted());
  const auto joined = room->summary.mJoinedMemberCount.value_or(0);
  // An unknown count is taken as 0 and gives no warning; exactly 100 members stay quiet too.
  if (!suppressWarning && store && joined > 100) {
    Logs::instance().w("Loading a list of " + std::to_string(joined) +
                       " participants for the room " + room->id +
                       ".\n  This may affect the performance. Please make sure to not "
                       "unnecessary"
                       "\n  request so many participants or suppress this warning.");
  }

  std::vector<User> users;
  // No answer is treated as an empty list. value_or returns a new vector, which the loop keeps
  // alive until it ends.
  for (const auto& event :
       (co_await client.getMembersByRoom(room->id)).value_or(std::vector<MatrixEvent>{})) {
    auto member = Event::fromMatrixEvent(event, room);
    // A member event names its member in its state key.
    if (member.stateKey) users.push_back(member.asUser());
  }
  if (store) {
    // Memory follows the store: the members are set once their rows are in.
    auto database = client.database();
    auto stored = database->transaction([room, users, database]() -> Future<void> {
      co_await storeMembers(room, users);
      database->afterCommit([room, users] {
        for (const auto& user : users) room->setState(std::make_shared<User>(user));
      });
    });
    co_await stored;
  }
  // Filtered only now, so the store and memory received the whole list, including members the
  // caller did not ask for.
  std::erase_if(users,
                [&](const User& user) { return !inFilter(membershipFilter, user.membership()); });
  co_return users;
}

Future<std::vector<DeviceKeys>> getUserDeviceKeysIn(std::shared_ptr<Room> room) {
  auto& client = room->client();
  // Read before the keys are loaded, the map would make known users look untracked and cause a
  // needless request.
  if (client.deviceKeysLoaded) co_await *client.deviceKeysLoaded;
  const auto encryption = client.encryption();
  // Without an outbound session the member list is fetched anew, because a new session has to be
  // shared with the current members. With one, a complete list in memory is enough.
  const bool refreshList = !encryption || !encryption->keyManager().getOutboundGroupSession(room->id);
  auto users = co_await room->requestParticipants({Membership::join, Membership::invite, Membership::knock}, true,
                                                  true, refreshList);
  // Members who knock were part of the request, but their devices do not go into the result.
  std::erase_if(users, [](const User& user) {
    return user.membership() != Membership::join && user.membership() != Membership::invite;
  });
  std::set<std::string> untracked;
  for (const auto& user : users) {
    if (!client.userDeviceKeys.contains(user.id())) untracked.insert(user.id());
  }
  if (!untracked.empty()) {
    Logs::instance().i("[E2EE] Fetching device keys of " + std::to_string(untracked.size()) + " untracked users in " +
                       room->id + " before encrypting");
    co_await client.updateUserDeviceKeys(std::move(untracked));
  }
  std::vector<DeviceKeys> devices;
  std::set<std::string> seen;
  for (const auto& user : users) {
    // A user listed twice adds their devices only once.
    if (!seen.insert(user.id()).second) continue;
    // Looked up after the update above, which may have added entries. A user who still has none is
    // passed over without an error.
    const auto list = client.userDeviceKeys.find(user.id());
    if (list == client.userDeviceKeys.end()) continue;
    // No device is left out here because of its state; choosing among them is up to the caller.
    for (const auto& [deviceId, device] : list->second.deviceKeys) devices.push_back(device);
  }
  co_return devices;
}

Future<std::vector<User>> loadHeroUsersIn(std::shared_ptr<Room> room) {
  auto& client = room->client();
  if (room->membership == Membership::invite && client.userID) {
    // Fills the state map with the own member and the inviter, whom the
    // room's name and avatar may need.
    const auto own = co_await room->requestUser(*client.userID, {.requestProfile = false});
    // The sender of the user's own invite event is the inviter. The result is dropped because only
    // the entry left in the state map matters.
    if (own) (void)co_await room->requestUser(own->senderId);
  }
  std::vector<std::string> ids;
  // A hero list that is present but empty ends in an empty result; the direct chat partner is
  // tried only when the summary has no list.
  if (room->summary.mHeroes) {
    ids = *room->summary.mHeroes;
  } else if (const auto partner = room->directChatMatrixID()) {
    // Asked only now: an invite's partner may be the inviter just loaded.
    ids.push_back(*partner);
  }
  if (ids.empty()) co_return std::vector<User>{};

  std::vector<Future<std::optional<User>>> requests;
  requests.reserve(ids.size());
  // All requests are started before the first wait, so they overlap instead of running one after
  // another.
  for (const auto& id : ids) requests.push_back(room->requestUser(id, {.ignoreErrors = true}));
  auto found = co_await tandrel::async::whenAll(std::move(requests));
  std::vector<User> heroes;
  heroes.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The results stand in the order of the ids. A hero who could not be loaded keeps their place
    // as a User with just the id.
    heroes.push_back(found[i] ? std::move(*found[i]) : User(ids[i], room));
  }
  co_return heroes;
}

}  // namespace

// Answers at once from memory or with a bare User. In the second case a request runs in the
// background, and once it has set the member, onUpdate tells callers to ask again.
User Room::unsafeGetUserFromMemoryOrFallback(const std::string& userId) const {
  // Rooms are only ever made through std::make_shared<Room>, never const.
  const auto room = std::const_pointer_cast<Room>(shared_from_this());
  if (auto member = memberInMemory(room, userId)) return std::move(*member);
  // Text that is not a valid Matrix id would only cause a request bound to fail. hasClient() comes
  // first because requestUser throws when the client is gone.
  if (MatrixIdExtension::isValidMatrixIdStrict(userId) && hasClient()) {
    tandrel::async::spawn(room->requestUser(userId, {.ignoreErrors = true}));
  }
  return User(userId, room);
}

Future<std::optional<User>> Room::requestUser(std::string mxID, RequestUserOptions options) {
  // The options are part of the key, so a call that wants errors thrown does not join a request
  // that swallows them.
  UserRequestKey key{options.ignoreErrors, std::move(mxID), options.requestProfile, true};
  if (const auto running = userRequestCache.find(key); running != userRequestCache.end()) {
    return readShared(running->second);
  }
  auto& scope = client().scope();  // throws before any entry is made once the client is gone
  // The entry goes before its callers hear the outcome, so a call made
  // after that starts a new request.
  tandrel::async::Completer<std::optional<User>> outcome;
  auto shared = outcome.future().share();
  // Entered before the request starts, so an equal call made while it is starting already finds
  // it.
  userRequestCache.emplace(key, shared);
  auto request = scope.run([room = shared_from_this(), key] { return requestUserIn(room, key); });
  // The callback holds the room weakly, so it does not keep the room alive by itself. The callers
  // get their outcome even if the room is gone by then.
  std::move(request).onComplete(
      [weak = weak_from_this(), key, outcome](Future<std::optional<User>> done) {
        if (const auto room = weak.lock()) room->userRequestCache.erase(key);
        tandrel::async::completeFrom(outcome, done);
      });
  return readShared(std::move(shared));
}

// Reads memory only and loads nothing, so the list may be incomplete; participantListComplete
// tells whether it is.
std::vector<User> Room::getParticipants(const std::vector<Membership>& membershipFilter) const {
  std::vector<User> users;
  const auto members = states.find("m.room.member");
  if (members == states.end()) return users;
  const auto room = std::const_pointer_cast<Room>(shared_from_this());
  for (const auto& [stateKey, state] : members->second) {
    if (!state) continue;
    auto user = asMember(*state, room);
    if (inFilter(membershipFilter, user.membership())) users.push_back(std::move(user));
  }
  return users;
}

// client() throws when the client is gone, so nothing is started then. The lambda holds the room,
// which therefore lives until the work is done.
Future<std::vector<User>> Room::requestParticipants(std::vector<Membership> membershipFilter,
                                                    bool suppressWarning, std::optional<bool> cache,
                                                    bool refreshList) {
  return client().scope().run(
      [room = shared_from_this(), membershipFilter, suppressWarning, cache, refreshList] {
        return requestParticipantsIn(room, membershipFilter, suppressWarning, cache, refreshList);
      });
}

// Both counts must be known and match exactly. With 3 joined and 1 invited in the summary, 3
// joined and no invited member in memory is incomplete, and so is a fourth joined one. Members who
// left or were banned do not count.
bool Room::participantListComplete() const {
  if (!summary.mJoinedMemberCount || !summary.mInvitedMemberCount) return false;
  std::int64_t joined = 0;
  std::int64_t invited = 0;
  if (const auto members = states.find("m.room.member"); members != states.end()) {
    for (const auto& [stateKey, state] : members->second) {
      if (!state) continue;
      const auto membership = User::membershipOf(state->content);
      if (membership == Membership::join) ++joined;
      if (membership == Membership::invite) ++invited;
    }
  }
  return joined == *summary.mJoinedMemberCount && invited == *summary.mInvitedMemberCount;
}

Future<std::vector<DeviceKeys>> Room::getUserDeviceKeys() {
  return client().scope().run([room = shared_from_this()] { return getUserDeviceKeysIn(room); });
}

Future<std::vector<User>> Room::loadHeroUsers() {
  return client().scope().run([room = shared_from_this()] { return loadHeroUsersIn(room); });
}

// An empty display name counts as none. The name is then made from the localpart of the id:
// anna_maria becomes Anna Maria.
std::string User::calcDisplayname(const MatrixLocalizations& i18n) const {
  if (const auto name = displayName(); name && !name->empty()) return *name;
  if (!stateKey) return i18n.unknownUser();
  auto localpart = MatrixIdExtension::localpart(*stateKey);
  if (!localpart) return "";
  std::replace(localpart->begin(), localpart->end(), '_', ' ');
  // Split at every space, so empty words keep their place.
  std::string result;
  std::size_t start = 0;
  while (true) {
    const auto space = localpart->find(' ', start);
    // At the last word space is npos, and substr with that length takes the rest of the text.
    const auto word = localpart->substr(start, space == std::string::npos ? space : space - start);
    if (start > 0) result += ' ';
    // The check for an empty word is needed because capitalised reads the first character.
    result += word.empty() ? word : capitalised(word);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // A leading underscore became a space and would otherwise open the name: _anna gives a space and
  // Anna, and the trim leaves Anna.
  return trimmed(result);
}

// Built from the id, the room and the membership. A new name or avatar leaves it unchanged, while
// a change of membership gives another value, so a User kept in a hashed container must not change
// its membership there.
std::size_t User::hashCode() const {
  std::size_t hash = std::hash<std::string>{}(id());
  const auto combine = [&hash](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  combine(std::hash<std::string>{}(roomId()));
  combine(std::hash<int>{}(static_cast<int>(membership())));
  return hash;
}

}  // namespace matrix
