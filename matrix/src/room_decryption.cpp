// Room: its encrypted events decrypted with the account's Megolm sessions,
// and what follows when a room key arrives.

#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// The decrypted record as an event of the room; the encrypted original
// stays beside it.
Event opened(const Event& original, MatrixEvent plain, const std::shared_ptr<Room>& room) {
  // A result that is still encrypted with unchanged content means nothing was gained, so the
  // original goes back as it was. One that is still encrypted but has other content goes on and
  // becomes a new event, without an original source.
  if (plain.type == "m.room.encrypted" && plain.content == original.content) return original;
  auto event = Event::fromMatrixEvent(plain, room, original.status);
  if (event.type != "m.room.encrypted") {
    // A source the event already carries wins over the event itself, so opening an event twice
    // still leaves the first encrypted form in place.
    event.originalSource = original.originalSource.value_or(static_cast<const MatrixEvent&>(original));
  }
  return event;
}

bool ofSession(const Event& event, const std::string& sessionId) {
  return event.type == "m.room.encrypted" &&
         tryGet<std::string>(event.content, "session_id", TryGet::silent) == sessionId;
}

// An empty update of the room in the section of its membership.
SyncUpdate emptyUpdateOf(const Room& room) {
  SyncUpdate update;
  update.nextBatch = "";
  auto& rooms = update.rooms.emplace();
  // A ban shares the section of a leave, since a sync answer has no section of its own for banned
  // rooms.
  switch (room.membership) {
    case Membership::join:
      rooms.join.emplace().emplace(room.id, JoinedRoomUpdate{});
      break;
    case Membership::leave:
    case Membership::ban:
      rooms.leave.emplace().emplace(room.id, LeftRoomUpdate{});
      break;
    case Membership::invite:
      rooms.invite.emplace().emplace(room.id, InvitedRoomUpdate{});
      break;
    case Membership::knock:
      rooms.knock.emplace().emplace(room.id, KnockRoomUpdate{});
      break;
  }
  return update;
}

}  // namespace

// A failure is logged and swallowed here, and the caller gets the event back still encrypted.
// Success therefore has to be read from the type, as _roomKeyStored does.
Event Room::decryptEventSync(const Event& event) {
  const auto& encryption = client().encryption();
  if (!encryption || event.type != "m.room.encrypted") return event;
  try {
    return opened(event, encryption->decryptRoomEventSync(id, event), shared_from_this());
  } catch (...) {
    Logs::instance().e("[Decrypt] Could not decrpyt event", describeException(std::current_exception()));
  }
  return event;
}

// Unlike decryptEventSync, this has no catch: what decryptRoomEventLoaded throws reaches whoever
// awaits the future. The closure holds the room, which keeps it alive across the await.
Future<Event> Room::decryptEvent(Event event) {
  return client().scope().run([room = shared_from_this(), event = std::move(event)]() mutable -> Future<Event> {
    const auto encryption = room->client().encryption();
    if (!encryption || event.type != "m.room.encrypted") co_return std::move(event);
    // The event is not moved into the call, because opened still needs it afterwards as the
    // original.
    auto plain = co_await encryption->decryptRoomEventLoaded(room->id, event);
    co_return opened(event, std::move(plain), room);
  });
}

// Events are decrypted one after another and replaced in place, so the answer has the length and
// order of the input. The first exception ends the whole batch before anything is stored.
Future<std::vector<Event>> Room::decryptEvents(std::vector<Event> events, bool store) {
  return client().scope().run([room = shared_from_this(), events = std::move(events),
                               store]() mutable -> Future<std::vector<Event>> {
    std::vector<std::size_t> openedAt;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].type != "m.room.encrypted") continue;
      events[i] = co_await room->decryptEvent(std::move(events[i]));
      // Only events that changed from encrypted to something else are noted. For a plain message,
      // an event that opens and one that stays encrypted, openedAt is {1} and a single row is
      // written.
      if (events[i].type != "m.room.encrypted") openedAt.push_back(i);
    }
    if (store && !openedAt.empty()) {
      auto& client = room->client();
      std::vector<std::shared_ptr<Event>> rows;
      // The rows are copies, since the events themselves are still to be returned.
      for (const auto i : openedAt) rows.push_back(std::make_shared<Event>(events[i]));
      co_await client.database()->transaction([room, rows = std::move(rows)]() -> Future<void> {
        auto& client = room->client();
        for (const auto& row : rows) {
          co_await client.roomStorage().storeEventUpdate(room->id, row, EventUpdateType::decryptedTimelineQueue,
                                                         client);
        }
      });
    }
    co_return std::move(events);
  });
}

void Room::_roomKeyStored(const std::string& sessionId) {
  // Only the last event is tried again here; holders of other events learn of the key through
  // onSessionKeyReceived below.
  if (lastEvent && ofSession(*lastEvent, sessionId)) {
    auto decrypted = decryptEventSync(*lastEvent);
    if (decrypted.type != "m.room.encrypted") {
      // Through the client's own processing, so the room list sees the room
      // changed; the empty update notifies nobody and moves nothing.
      tandrel::async::spawn(
          _handleFakeSync(emptyUpdateOf(*this), [decrypted = std::move(decrypted)](RoomInfo& info) {
            // The update is spawned, not awaited, so a newer event may have become the last one by
            // the time this runs. Comparing the ids keeps the older text from replacing it.
            if (info.lastEvent && info.lastEvent->eventId == decrypted.eventId) info.lastEvent = decrypted;
          }));
    }
  }
  // Announced for each stored key, whether or not the last event could be opened.
  onSessionKeyReceived.add(sessionId);
}

}  // namespace matrix
