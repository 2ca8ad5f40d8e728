/*
 * Keeps a room's state in memory and connects it with the stored row, the sync handling and the
 * client's streams. A room is built from its row and may be partial until postLoad adds the
 * remaining states from storage. updateInfo applies an edit at once, updateInfoAfterCommit once
 * the database has committed, and both repeat it on a staged room if there is one.
 * refreshLastEvent fetches the newest event and passes it through the sync handling as a made-up
 * answer. The client is held weakly, so operations that need it throw once it is gone.
 */
#include "matrix/src/room.hpp"

#include <chrono>
#include <utility>

#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

constexpr const char* kRefreshingLastEventType = "com.corvane.refreshing_last_event";
constexpr auto kRefreshLastEventTimeout = std::chrono::seconds(30);

// Tests the JSON type, not the value: a missing key, null, "2" and 2.0 all throw instead of
// counting as 0.
std::int64_t requireInteger(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_number_integer()) {
    throw TypeError(std::string("Room: \"") + key + "\" must be an integer");
  }
  return found->get<std::int64_t>();
}

}  // namespace

// The designated initialisers must follow the member order of RoomInfo. The client must already be
// owned by a shared pointer here, or the weak pointer stays empty and each later lock fails.
Room::Room(std::string id, Client& client, Fields fields)
    : id(std::move(id)),
      info_{.membership = fields.membership,
            .notificationCount = fields.notificationCount,
            .highlightCount = fields.highlightCount,
            .prevBatch = std::move(fields.prevBatch),
            .summary = fields.summary ? std::move(*fields.summary) : RoomSummary{},
            .accountData = fields.roomAccountData ? std::move(*fields.roomAccountData)
                                                  : std::map<std::string, BasicEvent>{},
            .lastEvent = std::move(fields.lastEvent)},
      client_(client.weak_from_this()) {}

void Room::updateInfo(const RoomEdit& edit) {
  edit(info_);
  // With a staged room the edit runs twice, so it must give the same result on both and must not
  // move out of what it captured.
  if (const auto staged = staged_.lock()) edit(staged->info_);
}

void Room::updateInfoAfterCommit(RoomEdit edit) {
  const auto client = client_.lock();
  if (!client) throw tandrel::async::StateError("The client of room " + id + " is gone");
  // Holds the room weakly: if it is gone by the time of the commit, the edit is dropped.
  client->database()->afterCommit([weak = weak_from_this(), edit = std::move(edit)] {
    if (const auto room = weak.lock()) room->updateInfo(edit);
  });
}

Client& Room::client() const {
  const auto client = client_.lock();
  if (!client) throw tandrel::async::StateError("The client of room " + id + " is gone");
  // The owner keeps the client alive; only the owner ends it.
  return *client;
}

std::shared_ptr<Room> Room::fromJson(const nlohmann::json& row, Client& client) {
  // The copy selects the moving overload, which takes the last event out of its row and so must
  // not work on the caller's.
  return fromJson(nlohmann::json(row), client);
}

std::shared_ptr<Room> Room::fromJson(nlohmann::json&& row, Client& client) {
  if (!row.is_object()) throw TypeError("Room: a stored room must be an object");
  const auto id = row.find("id");
  if (id == row.end() || !id->is_string()) throw TypeError("Room: \"id\" must be a string");

  Fields fields;
  // An unknown membership text reads as join, while a missing or non-text one leaves the default
  // of Fields.
  if (const auto name = row.find("membership"); name != row.end() && name->is_string()) {
    fields.membership = fromWire<Membership>(name->get<std::string>()).value_or(Membership::join);
  }
  fields.notificationCount = requireInteger(row, "notification_count");
  fields.highlightCount = requireInteger(row, "highlight_count");
  if (const auto prev = row.find("prev_batch"); prev != row.end() && !prev->is_null()) {
    if (!prev->is_string()) throw TypeError("Room: \"prev_batch\" must be a string");
    fields.prevBatch = prev->get<std::string>();
  }
  const auto summary = row.find("summary");
  if (summary == row.end() || !summary->is_object()) {
    throw TypeError("Room: \"summary\" must be an object");
  }
  fields.summary = record::read<RoomSummary>(*summary);

  // The room must exist before its last event is read, because the event is given the room's
  // shared pointer.
  auto room = std::make_shared<Room>(id->get<std::string>(), client, std::move(fields));
  if (const auto last = row.find("last_event"); last != row.end() && !last->is_null()) {
    auto event = Event::fromJson(std::move(*last), room);
    room->info_.lastEvent = std::move(event);
  }
  return room;
}

// Writes the keys that fromJson reads. A missing token or last event becomes null, which fromJson
// takes as absent; states and account data are not part of the row.
nlohmann::json Room::toJson() const {
  auto row = nlohmann::json::object();
  row["id"] = id;
  row["membership"] = std::string(wire(membership));
  row["highlight_count"] = highlightCount;
  row["notification_count"] = notificationCount;
  row["prev_batch"] = prev_batch ? nlohmann::json(*prev_batch) : nlohmann::json();
  row["summary"] = record::write<nlohmann::json>(summary);
  row["last_event"] = lastEvent ? lastEvent->toJson() : nlohmann::json();
  return row;
}

std::shared_ptr<StrippedStateEvent> RoomInfo::getState(const std::string& type,
                                                       const std::string& stateKey) const {
  const auto byType = states.find(type);
  if (byType == states.end()) return nullptr;
  const auto event = byType->second.find(stateKey);
  return event == byType->second.end() ? nullptr : event->second;
}

// False means the states are unchanged. Only a full Event has its room id compared; a stripped one
// is accepted without that check.
bool RoomInfo::setState(const std::string& roomId, std::shared_ptr<StrippedStateEvent> event) {
  if (!event) return false;
  if (const auto* roomEvent = dynamic_cast<const Event*>(event.get());
      roomEvent && roomEvent->roomId != roomId) {
    Logs::instance().wtf("Tried to set state event for wrong room!");
    return false;
  }
  if (!event->stateKey) {
    Logs::instance().w("Tried to set a non state event with type \"" + event->type +
                       "\" as state event for a room");
    return false;
  }
  // Reading the keys from event is fine here: std::move is only a cast, and the pointer is emptied
  // inside the assignment, after both lookups. An earlier event with the same type and state key
  // is replaced.
  states[event->type][*event->stateKey] = std::move(event);
  return true;
}

std::shared_ptr<StrippedStateEvent> Room::getState(const std::string& type,
                                                   const std::string& stateKey) const {
  return info_.getState(type, stateKey);
}

void Room::setState(std::shared_ptr<StrippedStateEvent> event) {
  // An event refused here reaches neither the staged room nor the stream. The stream comes last,
  // so its listeners find the state already in place.
  if (!info_.setState(id, event)) return;
  if (const auto staged = staged_.lock()) staged->info_.setState(id, event);
  if (const auto client = client_.lock()) client->roomStateStream.add({id, std::move(event)});
}

void Room::setEphemeral(BasicEvent event) {
  const bool typing = event.type == "m.typing";
  // Copied out so that the map key does not refer into the event being moved.
  auto type = event.type;
  ephemerals.insert_or_assign(std::move(type), std::move(event));
  if (!typing) return;
  // Replacing the timer cancels the one of the previous typing event. No
  // answer announces the end, so the room does, as an answer would.
  typingTimer_ = tandrel::async::Timer(kTypingTimeout, [weak = weak_from_this()] {
    const auto room = weak.lock();
    // erase returns 0 when the typing entry is already gone, and then no change is announced.
    if (!room || !room->ephemerals.erase("m.typing")) return;
    if (const auto client = room->client_.lock(); client && client->roomChangeStream.hasListener()) {
      client->roomChangeStream.add({.roomId = room->id, .ephemerals = true});
    }
  });
}

Future<void> Room::postLoad() {
  // The coroutine takes the shared pointer as a parameter, which lives in its frame and keeps the
  // room alive while it is suspended.
  return client().scope().run([room = shared_from_this()] { return postLoadIn(room); });
}

Future<void> Room::postLoadIn(std::shared_ptr<Room> room) {
  if (!room->partial) co_return;
  auto& client = room->client();
  const auto events = co_await client.roomStorage().getUnimportantRoomEventStatesForRoom(
      client.importantStateEvents, room);
  for (const auto& event : events) room->setState(std::make_shared<Event>(event));
  // Cleared last: if loading throws, the room stays partial and a later call loads again.
  room->updateInfo([](RoomInfo& info) { info.partial = false; });
}

// An encryption event without a readable algorithm gives an empty string, not nothing, so callers
// can tell it from a room that has no such event.
std::optional<std::string> Room::encryptionAlgorithm() const {
  const auto event = getState("m.room.encryption");
  if (!event) return std::nullopt;
  if (event->content.is_object()) {
    const auto algorithm = event->content.find("algorithm");
    if (algorithm != event->content.end() && algorithm->is_string()) {
      return algorithm->get<std::string>();
    }
  }
  return std::string();
}

Timestamp Room::latestEventReceivedTime() const {
  if (lastEvent) return lastEvent->originServerTs;
  // An invite without a last event counts as received now, so its time moves on with each call.
  if (membership == Membership::invite) {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(
        tandrel::async::Clock::current()->now());
  }
  // The cast gives null for a missing event and for one that is not a MatrixEvent. The shared
  // pointer returned by getState is gone after the condition; the event lives on because the
  // room's states still own it.
  if (const auto* create = dynamic_cast<const MatrixEvent*>(getState("m.room.create").get())) {
    return create->originServerTs;
  }
  // Earlier than any real event.
  using namespace std::chrono;
  return time_point_cast<milliseconds>(sys_days(year(0) / January / 1));
}

Future<std::optional<Event>> Room::refreshLastEvent() {
  return client().scope().run([room = shared_from_this()] { return refreshLastEventIn(room); });
}

Future<std::optional<Event>> Room::refreshLastEventIn(std::shared_ptr<Room> room) {
  if (room->membership != Membership::join) co_return std::nullopt;
  auto& client = room->client();
  StateFilter filter;
  filter.types = client.roomPreviewLastEvents();
  // Going backwards with a limit of 1 asks for just the newest event among the preview types.
  const auto answer = co_await tandrel::async::timeout(
      client.getRoomEvents(room->id, Direction::b, record::write<nlohmann::json>(filter).dump(), 1),
      kRefreshLastEventTimeout);

  if (answer.chunk.empty()) {
    room->updateInfo([](RoomInfo& info) {
      // Only a last event of the refreshing type is cleared; one of another type stays although
      // the server returned nothing.
      if (info.lastEvent && info.lastEvent->type == kRefreshingLastEventType) {
        info.lastEvent.reset();
      }
    });
    Logs::instance().d("No last event found for room " + room->id);
    co_return std::nullopt;
  }

  auto event = co_await room->decryptEvent(Event::fromMatrixEvent(answer.chunk.front(), room, EventStatus::synced));
  Logs::instance().d("Refreshed last event for room " + room->id);

  // The timeline is present but empty and not limited, so the answer names the room without
  // bringing events or a gap. The new event travels in the edit instead.
  JoinedRoomUpdate joined;
  joined.timeline.emplace();
  joined.timeline->events.emplace();
  joined.timeline->limited = false;
  SyncUpdate update;
  update.rooms.emplace().join.emplace().emplace(room->id, std::move(joined));
  // The room row is written with the new last event, which the room shows
  // once that is committed.
  co_await room->_handleFakeSync(std::move(update),
                                 [event](RoomInfo& info) { info.lastEvent = event; });
  co_return event;
}

Future<void> Room::_handleFakeSync(SyncUpdate update, RoomEdit edit) {
  auto client = client_.lock();
  if (!client) throw tandrel::async::StateError("The client of room " + id + " is gone");
  // Shared so that the closure can be copied without copying the update. The body moves the update
  // out, so it is good for one run only.
  auto answer = std::make_shared<SyncUpdate>(std::move(update));
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so the
  // closure has to last until the future is done. They keep client and room alive during the
  // transaction.
  auto done = client->database()->transaction(
      [client, answer, room = shared_from_this(), edit = std::move(edit)]() -> Future<void> {
        LocalRoomEdits edits;
        // Copied, not moved, because the check after handleSync needs the edit again.
        if (edit) edits.emplace(room->id, edit);
        co_await client->handleSync(std::move(*answer), std::nullopt, std::move(edits));
        // A room the client does not list gets the change itself: the answer
        // changed the one it found or made.
        if (edit && client->getRoomById(room->id) != room) room->updateInfoAfterCommit(edit);
      });
  co_await done;
}

}  // namespace matrix
