// Room: the actions of the logged-in user on a room (joining, leaving,
// forgetting, inviting, banning, power levels) and its settings (name,
// topic, avatar, join rules, guest access, history visibility, encryption,
// pinned events). The changed state reaches memory through the next sync.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/map_copy_extension.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/own_user_id.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Settings getters read the room's in-memory state map, while writes go out as client requests and
// leave that map alone. Apart from ban, kick and unban, which call the client directly, the
// asynchronous Room methods run their work through the client's scope, with a shared_ptr capture
// that keeps the room alive. The helpers taking a shared_ptr<Room> hold the multi-step work, and
// plain settings go through writeState. Where a caller wants to see the result in sync, the wait
// is created ahead of the request, an order that has to stay. Join and leave also clean up after a
// Matrix refusal, then pass the original error on.
constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";
// How long an invite into an encrypted room waits for the member event.
constexpr auto kInviteSyncTimeout = std::chrono::seconds(60);

// The text of `key` in the content of the room's state event of `type`.
std::optional<std::string> stateText(const Room& room, const char* type, const char* key) {
  // Holding the shared_ptr in a local keeps the content alive while the iterator below points into
  // it.
  const auto event = room.getState(type);
  if (!event || !event->content.is_object()) return std::nullopt;
  const auto value = event->content.find(key);
  // A value of another type counts as missing, because get<std::string>() throws on it. A "name"
  // of 5 therefore gives none, just as an absent key does.
  if (value == event->content.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Missing event, missing key, non-text value and a text that fromWire does not know all collapse
// into none, so callers cannot tell them apart. A getter that needs a default adds it itself, as
// guestAccess does.
template <class E>
std::optional<E> stateEnum(const Room& room, const char* type, const char* key) {
  const auto text = stateText(room, type, key);
  return text ? fromWire<E>(*text) : std::nullopt;
}

// Writes under the empty state key and gives the new event's id. The content is sent as the
// complete new content of that state event, so a caller that changes one field of a larger event
// has to start from the current content, as setPowerIn does.
Future<std::string> writeState(std::shared_ptr<Room> room, std::string type,
                               nlohmann::json content) {
  co_return co_await room->client().setRoomStateWithKey(room->id, std::move(type), "",
                                                        std::move(content));
}

// The error code of a Matrix refusal, none for any other failure.
std::optional<MatrixError> matrixErrorOf(const std::exception_ptr& failure) {
  // An exception_ptr can only be inspected by throwing it again. It must not be null; both callers
  // pass one filled by their catch block.
  try {
    std::rethrow_exception(failure);
  } catch (const MatrixException& e) {
    return e.error();
  } catch (...) {
    return std::nullopt;
  }
}

// Takes out the direct-chat entry a failed join added. The added entry
// reaches the client's account data only with a later sync, so the map is
// taken as the join wrote it, not as the client still holds it.
Future<void> undoDirectChat(std::shared_ptr<Room> room, std::string partner) {
  auto& client = room->client();
  const auto& userId = requireUserId(client);
  // A local copy is edited; the client's own map changes only when the written account data comes
  // back.
  auto chats = client.directChats();
  auto& partnerRooms = chats[partner];
  if (std::find(partnerRooms.begin(), partnerRooms.end(), room->id) == partnerRooms.end()) {
    partnerRooms.push_back(room->id);
  }
  // The room goes from every user's list, not just the partner's, and lists left empty are dropped
  // with their key. With room R1, {"@a": [R1], "@b": [R1, R2]} becomes {"@b": [R2]}.
  for (auto& [user, rooms] : chats) std::erase(rooms, room->id);
  std::erase_if(chats, [](const auto& entry) { return entry.second.empty(); });
  co_await client.setAccountData(userId, "m.direct", nlohmann::json(chats));
}

// The failure is carried out of the catch block in an exception_ptr because co_await is not
// allowed inside a handler, and both clean-up steps have to await. Only a MatrixException leads to
// the clean-up; other failures, such as a wait that breaks off, pass straight to the caller and
// leave the direct-chat entry in place.
Future<void> joinIn(std::shared_ptr<Room> room, bool waitForSync) {
  auto& client = room->client();
  // Read once before anything changes, so that the clean-up removes the same partner that was
  // added.
  const auto partner = room->directChatMatrixID();
  std::exception_ptr failure;
  try {
    if (partner) co_await room->addToDirectChat(*partner);
    std::optional<Future<SyncUpdate>> joined;
    const auto held = client.getRoomById(room->id);
    // A room already held as joined gets no wait, since sync may have no new join to report and
    // the wait could then stay open.
    if (waitForSync && !(held && held->membership == Membership::join)) {
      // Created before the join request, so a sync answer that overtakes the request's own reply
      // still counts.
      joined = client.waitForRoomInSync(room->id, true);
    }
    co_await client.joinRoomById(room->id);
    if (joined) co_await std::move(*joined);
    co_return;
  } catch (const MatrixException&) {
    failure = std::current_exception();
  }

  // A failed clean-up is logged; the caller hears of the join's failure.
  if (partner) {
    try {
      co_await undoDirectChat(room, *partner);
    } catch (...) {
      Logs::instance().w("Unable to remove the room from the direct chats",
                         describeException(std::current_exception()));
    }
  }
  // Other refusals keep the invite, so the user can try again. An error without a code compares
  // unequal here and keeps it too.
  if (room->membership == Membership::invite &&
      matrixErrorOf(failure) == MatrixError::M_UNKNOWN) {
    try {
      // This call may itself end in the local removal of leaveIn, which rethrows its error even
      // then. The catch below logs it, so the join's error stays the one reported.
      co_await room->leave();
    } catch (...) {
      Logs::instance().w("Unable to reject the invite",
                         describeException(std::current_exception()));
    }
  }
  std::rethrow_exception(failure);
}

Future<void> leaveIn(std::shared_ptr<Room> room, bool waitForSync) {
  auto& client = room->client();
  std::exception_ptr failure;
  try {
    std::optional<Future<SyncUpdate>> left;
    // Set up before the request for the same reason as in joinIn. When the leave is refused, this
    // wait is simply dropped with the scope of the try block.
    if (waitForSync) left = client.waitForRoomInSync(room->id, false, true);
    co_await client.leaveRoom(room->id);
    if (left) co_await std::move(*left);
    co_return;
  } catch (const MatrixException&) {
    failure = std::current_exception();
  }
  const auto error = matrixErrorOf(failure);
  if (error == MatrixError::M_NOT_FOUND || error == MatrixError::M_UNKNOWN) {
    Logs::instance().w("Unable to leave room. Deleting manually from database...",
                       describeException(failure));
    // The chained emplace calls create the optional rooms part, its optional leave map and one
    // entry with default values. The result is an answer that says nothing except that this room
    // was left.
    SyncUpdate update;
    update.nextBatch = "";
    update.rooms.emplace().leave.emplace().emplace(room->id, LeftRoomUpdate{});
    co_await room->_handleFakeSync(std::move(update));
  }
  // Reached after the local removal as well, so an error from leave does not mean that the room is
  // still joined here.
  std::rethrow_exception(failure);
}

// The three steps run strictly in order and an exception ends the sequence: if the server refuses,
// the room stays in client.rooms although its stored data has been removed.
Future<void> forgetIn(std::shared_ptr<Room> room) {
  auto& client = room->client();
  co_await client.database()->transaction(
      [&client, roomId = room->id] { return client.roomStorage().forgetRoom(roomId); });
  co_await client.forgetRoom(room->id);
  // The room parameter is an owner of its own, so erasing the list's entry does not destroy the
  // object whose id the predicate is still reading.
  std::erase_if(client.rooms, [&](const auto& held) { return held->id == room->id; });
}

// Whether the answer's joined-room update of the room holds the member
// event of the user, in its timeline or its state.
bool showsMember(const SyncUpdate& update, const std::string& roomId, const std::string& userId) {
  // Both levels are optional: an answer without rooms, or with only invited or left ones, never
  // matches.
  if (!update.rooms || !update.rooms->join) return false;
  const auto joined = update.rooms->join->find(roomId);
  if (joined == update.rooms->join->end()) return false;
  const auto isMember = [&](const MatrixEvent& event) {
    // Only the type and the state key are compared, not the membership inside the event. An event
    // without a state key does not match.
    return event.type == "m.room.member" && event.stateKey == userId;
  };
  const auto& room = joined->second;
  const auto& timeline = room.timeline;
  // The member event may arrive in either list, so both are searched, and each may be absent.
  return (timeline && timeline->events && std::any_of(timeline->events->begin(),
                                                      timeline->events->end(), isMember)) ||
         (room.state && std::any_of(room.state->begin(), room.state->end(), isMember));
}

Future<void> inviteIn(std::shared_ptr<Room> room, std::string userId) {
  auto& client = room->client();
  // Asks for the member without a profile lookup, since only the membership matters here. Errors
  // are not ignored, so a failed lookup ends the call before an invite is sent.
  const auto member = co_await room->requestUser(userId, {.requestProfile = false});
  if (member &&
      (member->membership() == Membership::join || member->membership() == Membership::invite)) {
    Logs::instance().d("Skip invite a user who is already participating.");
    co_return;
  }
  // Messages sent before the member event arrives would not be encrypted
  // for the new member's devices.
  std::optional<Future<SyncUpdate>> memberSeen;
  // Listening starts before the invite goes out; otherwise a quick sync answer could pass unseen
  // and the wait would run into its timeout. An empty memberSeen later marks the unencrypted case.
  // The predicate owns copies of both ids because it is kept by the stream wait.
  if (room->encrypted()) {
    memberSeen = client.syncStream.stream().firstWhere(
        [roomId = room->id, userId](const SyncUpdate& update) {
          return showsMember(update, roomId, userId);
        });
  }
  co_await client.inviteUser(room->id, userId);
  // In an unencrypted room the server's acceptance is enough.
  if (!memberSeen) co_return;
  bool seen = true;
  try {
    co_await tandrel::async::timeout(std::move(*memberSeen), kInviteSyncTimeout);
  } catch (const tandrel::async::TimeoutException&) {
    seen = false;
  }
  // By now the server has accepted the invite, so this exception reports a missing confirmation
  // and not a failed invite.
  if (!seen) throw Exception("The invite was sent, but sync did not show the new member in time");
}

Future<std::string> setPowerIn(std::shared_ptr<Room> room, std::string userId,
                               std::int64_t power) {
  nlohmann::json content = nlohmann::json::object();
  if (const auto current = room->getState("m.room.power_levels");
      current && current->content.is_object()) {
    // A copy is changed so that the state in memory stays as sync wrote it, and the other levels
    // are sent back unchanged. Setting "@a" to 100 on {"ban": 50} sends {"ban": 50, "users":
    // {"@a": 100}}.
    content = copy(current->content);
  }
  // The index operator inserts null for a missing key. Null is therefore the ordinary "no users
  // yet" case and is replaced silently, while any other non-object is logged first. The reference
  // points into content, so it must not be used after the move below.
  auto& users = content["users"];
  if (!users.is_object()) {
    if (!users.is_null()) {
      Logs::instance().v(std::string("Repairing Power Level \"users\" has the wrong type \"") +
                         users.type_name() + "\"");
    }
    users = nlohmann::json::object();
  }
  users[userId] = power;
  co_return co_await room->client().setRoomStateWithKey(room->id, "m.room.power_levels", "",
                                                        std::move(content));
}

Future<std::string> setAvatarIn(std::shared_ptr<Room> room,
                                std::shared_ptr<const MatrixFile> file) {
  // Content without a "url" is what removes the avatar.
  if (!file) co_return co_await writeState(room, "m.room.avatar", nlohmann::json::object());
  // The client's upload, which checks the server's size limit first.
  const auto uri = co_await room->client().uploadContent(
      file->bytes(), {.filename = file->name(), .contentType = file->mimeType()});
  co_return co_await writeState(room, "m.room.avatar", {{"url", uri.toString()}});
}

Future<void> enableEncryptionIn(std::shared_ptr<Room> room) {
  if (room->encrypted()) throw BareTextError("Encryption is already enabled!");
  co_await writeState(room, "m.room.encryption", {{"algorithm", kMegolmAlgorithm}});
}

}  // namespace

// client() throws at once when the client is gone, before a future exists. shared_from_this()
// requires the room to be owned by a shared_ptr. The lambda hands its captures by value to joinIn,
// whose coroutine frame then owns them; the other methods that call a helper this way follow the
// same pattern.
Future<void> Room::join(bool waitForSync) {
  return client().scope().run(
      [room = shared_from_this(), waitForSync] { return joinIn(room, waitForSync); });
}

Future<void> Room::leave(bool waitForSync) {
  return client().scope().run(
      [room = shared_from_this(), waitForSync] { return leaveIn(room, waitForSync); });
}

Future<void> Room::forget() {
  return client().scope().run([room = shared_from_this()] { return forgetIn(room); });
}

Future<void> Room::invite(std::string userId) {
  return client().scope().run([room = shared_from_this(), userId = std::move(userId)] {
    return inviteIn(room, userId);
  });
}

// The client's future is returned as it is, without the scope or a shared_ptr to the room.
Future<void> Room::ban(std::string userId) { return client().ban(id, std::move(userId)); }

Future<void> Room::kick(std::string userId) { return client().kick(id, std::move(userId)); }

Future<void> Room::unban(std::string userId) { return client().unban(id, std::move(userId)); }

Future<std::string> Room::setPower(std::string userId, std::int64_t power) {
  return client().scope().run([room = shared_from_this(), userId = std::move(userId), power] {
    return setPowerIn(room, userId, power);
  });
}

Future<std::string> Room::setName(std::string newName) {
  return client().scope().run([room = shared_from_this(), newName = std::move(newName)] {
    return writeState(room, "m.room.name", {{"name", newName}});
  });
}

Future<std::string> Room::setDescription(std::string newTopic) {
  return client().scope().run([room = shared_from_this(), newTopic = std::move(newTopic)] {
    return writeState(room, "m.room.topic", {{"topic", newTopic}});
  });
}

Future<std::string> Room::setAvatar(std::shared_ptr<const MatrixFile> file) {
  return client().scope().run(
      [room = shared_from_this(), file = std::move(file)] { return setAvatarIn(room, file); });
}

std::optional<JoinRules> Room::joinRules() const {
  return stateEnum<JoinRules>(*this, "m.room.join_rules", "join_rule");
}

Future<void> Room::setJoinRules(JoinRules joinRules,
                                std::optional<std::vector<std::string>> allowRoomIds) {
  nlohmann::json content = {{"join_rule", wire(joinRules)}};
  // A missing list and an empty one are treated alike.
  if (allowRoomIds && !allowRoomIds->empty()) {
    // The assignment yields a reference to the new array inside content, which is why content is
    // moved only after the loop. For the list ["!a"] the array becomes [{"room_id": "!a", "type":
    // "m.room_membership"}].
    auto& allow = content["allow"] = nlohmann::json::array();
    for (const auto& roomId : *allowRoomIds) {
      allow.push_back({{"room_id", roomId}, {"type", "m.room_membership"}});
    }
  }
  // This lambda is a coroutine itself, which lets it drop the event id and give Future<void>. Its
  // captures live in the closure and not in the coroutine frame, so the closure has to last until
  // the coroutine ends. The same holds for the guest access and history visibility setters.
  return client().scope().run(
      [room = shared_from_this(), content = std::move(content)]() -> Future<void> {
        co_await writeState(room, "m.room.join_rules", content);
      });
}

GuestAccess Room::guestAccess() const {
  return stateEnum<GuestAccess>(*this, "m.room.guest_access", "guest_access")
      .value_or(GuestAccess::forbidden);
}

Future<void> Room::setGuestAccess(GuestAccess guestAccess) {
  return client().scope().run([room = shared_from_this(), guestAccess]() -> Future<void> {
    co_await writeState(room, "m.room.guest_access", {{"guest_access", wire(guestAccess)}});
  });
}

// None covers both a missing setting and an unknown value; no default is put in its place, unlike
// guestAccess.
std::optional<HistoryVisibility> Room::historyVisibility() const {
  return stateEnum<HistoryVisibility>(*this, "m.room.history_visibility", "history_visibility");
}

Future<void> Room::setHistoryVisibility(HistoryVisibility visibility) {
  return client().scope().run([room = shared_from_this(), visibility]() -> Future<void> {
    co_await writeState(room, "m.room.history_visibility",
                        {{"history_visibility", wire(visibility)}});
  });
}

Future<void> Room::enableEncryption() {
  return client().scope().run([room = shared_from_this()] { return enableEncryptionIn(room); });
}

std::vector<std::string> Room::pinnedEventIds() const {
  std::vector<std::string> ids;
  const auto event = getState("m.room.pinned_events");
  if (!event || !event->content.is_object()) return ids;
  const auto pinned = event->content.find("pinned");
  if (pinned == event->content.end() || !pinned->is_array()) return ids;
  for (const auto& element : *pinned) {
    // dump() gives the JSON text where get<std::string>() would throw, so ["$a", 7] reads as "$a"
    // and "7". Positions in the result match those in the event.
    ids.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  }
  return ids;
}

Future<std::string> Room::setPinnedEvents(std::vector<std::string> pinnedEventIds) {
  return client().scope().run(
      [room = shared_from_this(), pinned = std::move(pinnedEventIds)] {
        // The list replaces the pinned events as a whole. To add one, pass pinnedEventIds() plus
        // the new id; an empty list writes an empty array and unpins everything.
        return writeState(room, "m.room.pinned_events", {{"pinned", pinned}});
      });
}

}  // namespace matrix
