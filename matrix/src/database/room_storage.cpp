/*
 * Keeps what the store knows of rooms: their rows, state, members, account data, receipts and
 * timelines, plus user profiles and presence, each in a key-value box whose keys start with the
 * room id where they belong to a room. Work that reads before it writes goes through inTurn, which
 * hands its values to a coroutine named with the suffix In. A timeline is a list spread over three
 * boxes (event by position, position by event, and the two ends), which have to change together.
 * The lists begun in the running transaction are also held in memory by FreshLists, which the list
 * methods ask before the boxes. A sync update sets the room row through storeRoomUpdate, its
 * events go through storeEventUpdate into rows and lists, and getRoomList builds the rooms again
 * from those rows.
 */
#include "matrix/src/database/room_storage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/timeline_keys.hpp"
#include "matrix/src/database/tuple_key.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/copy_map.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// A state event is stored in the form of what it is: the row of an Event, a
// full event, or a stripped one.
nlohmann::json storedForm(const StrippedStateEvent& event) {
  // The row form is tried first because one object can be both an Event and a MatrixEvent, as
  // storeEventUpdateIn's casts show. With the tests swapped, such an Event would be written
  // without going through its own toJson.
  if (const auto* row = dynamic_cast<const Event*>(&event)) return row->toJson();
  if (const auto* full = dynamic_cast<const MatrixEvent*>(&event)) {
    return record::write<nlohmann::json>(*full);
  }
  return record::write<nlohmann::json>(event);
}

// The text of storedForm, without building an event row's tree.
std::string storedFormText(const StrippedStateEvent& event) {
  // Has to agree with storedForm on what an Event is written as, since readers can't tell which of
  // the two wrote a row.
  if (const auto* row = dynamic_cast<const Event*>(&event)) return row->toJsonText();
  return storedForm(event).dump();
}

// Returns its argument so that it can be used inline, and throws otherwise. A row's room is found
// by cutting its key at the first bar, so a room id with a bar in it would be cut short and its
// rows matched to another id.
const std::string& checkedRoomId(const std::string& roomId) {
  if (!RoomStorage::acceptsRoomId(roomId)) {
    throw std::invalid_argument("The store refuses a room id that holds \"|\"");
  }
  return roomId;
}

// The room id of a row key: "!r:x|$e" gives "!r:x". A key without a bar comes back whole, because
// find then gives npos and substr takes everything. The view points into the key, which must
// outlive it.
std::string_view firstPart(std::string_view key) { return key.substr(0, key.find('|')); }

// The part between the first and second bar, so "!r:x|m.room.topic|" gives "m.room.topic". Without
// a first bar it is empty, and without a second one it runs to the end of the key.
std::string_view secondPart(std::string_view key) {
  const auto first = key.find('|');
  if (first == std::string_view::npos) return {};
  const auto rest = key.substr(first + 1);
  return rest.substr(0, rest.find('|'));
}

// The key of rows filed under a room and one more id: events by event id, members by user id and
// room account data by type.
std::string key(const std::string& roomId, const std::string& second) {
  return TupleKey(roomId, second).toString();
}

// The stored send status of an event row, when it has one.
std::optional<EventStatus> storedStatus(const nlohmann::json& row) {
  // The top-level status wins. Only when it is missing or no integer is the one inside "unsigned"
  // looked at, and a row with neither has no status, which storeEventUpdateIn treats like an event
  // not stored before.
  auto status = row.find("status");
  if (status == row.end() || !status->is_number_integer()) {
    const auto unsignedData = row.find("unsigned");
    if (unsignedData == row.end() || !unsignedData->is_object()) return std::nullopt;
    status = unsignedData->find(messageSendingStatusKey());
    if (status == unsignedData->end() || !status->is_number_integer()) return std::nullopt;
  }
  return eventStatusFromInt(status->get<std::int64_t>());
}

// A list's ends, as stored: an event put at the front gets the position
// below `first`, one put at the end the one above `last`.
struct ListEnds {
  // The defaults describe an empty list and cross over on purpose: with P for kFirstPosition,
  // first is P+1 and last is P-1. Stepping either one inwards gives P, so the first event lands on
  // P from whichever side it is added.
  std::int64_t first = timeline_keys::kFirstPosition + 1;
  std::int64_t last = timeline_keys::kFirstPosition - 1;
};

// Throws when either end is missing or no integer, because a guessed end could give a new event a
// position that another row already holds.
ListEnds listEndsOf(const nlohmann::json& row) {
  const auto first = row.find("first");
  const auto last = row.find("last");
  if (first == row.end() || last == row.end() || !first->is_number_integer() ||
      !last->is_number_integer()) {
    throw std::invalid_argument("Invalid timeline ends in database");
  }
  return {first->get<std::int64_t>(), last->get<std::int64_t>()};
}

// No row means an empty list, so the crossed defaults are returned rather than an error.
ListEnds listEndsOf(const std::optional<JsonMap>& row) {
  if (!row) return {};
  return listEndsOf(row->json());
}

// Whether a list has ends, and which. Unreadable ends still mean a list
// with rows: only adding to it needs them, and fails there.
std::optional<ListEnds> listEndsIfAny(const std::optional<JsonMap>& row) {
  if (!row) return std::nullopt;
  try {
    return listEndsOf(row->json());
  } catch (const std::invalid_argument&) {
    // Stands for ends that exist but can't be read. It differs from the ends of a list kept in
    // memory, so FreshLists::find forgets such a list and the rows are read from the boxes, which
    // need only the room and list name.
    constexpr auto unread = std::numeric_limits<std::int64_t>::min();
    return ListEnds{unread, unread};
  }
}

// Two absent ends are equal, as for a list that is empty both in memory and in the table. One
// absent end against a present one is a difference.
bool sameEnds(const std::optional<ListEnds>& a, const std::optional<ListEnds>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->first == b->first && a->last == b->last;
}

}  // namespace

// A list that had no ends when the running transaction first touched it (a
// new room's, or one the transaction dropped) holds only rows this
// transaction wrote, so it is kept here whole: its events by position, and
// where each one is. Its rows are written past the boxes' caches, which a
// large first answer would otherwise fill with tens of thousands of entries,
// and every read of the list is answered from here until the transaction
// commits or is dropped; then its rows are read from the table. A list whose
// ends are no longer those last written here (the tables were emptied) is
// forgotten and read from the boxes again.
struct RoomStorage::FreshLists {
  struct List {
    // As last written here; none while the list never held an event.
    std::optional<ListEnds> ends;
    // The ids at the positions from the first event's on, and those before
    // it, nearest first; none where an event was taken out.
    std::vector<std::optional<std::string>> fromOrigin;
    // Growing two vectors away from the origin makes adding at either end an append. With origin
    // 100, position 99 is beforeOrigin[0], 97 is beforeOrigin[2] and 103 is fromOrigin[3].
    std::vector<std::optional<std::string>> beforeOrigin;
    // The position of the first event ever added to this list. It has no meaning while ends is
    // empty and doesn't move afterwards, since the index of each id is counted from it.
    std::int64_t origin = 0;
    // The hash of each listed event's id with its position, sorted.
    std::vector<std::pair<std::size_t, std::int64_t>> places;

    // Finds the first place with this hash by searching for the lowest possible position beside
    // it, then walks the places that share the hash. The id itself is compared each time, because
    // two different ids can have the same hash.
    std::optional<std::int64_t> positionOf(const std::string& eventId) const {
      const auto hash = hashOf(eventId);
      for (auto place = std::lower_bound(places.begin(), places.end(),
                                         std::pair(hash, std::numeric_limits<std::int64_t>::min()));
           place != places.end() && place->first == hash; ++place) {
        if (idAt(place->second) == eventId) return place->second;
      }
      return std::nullopt;
    }
    // `position` lies just beyond one end; `newEnds` includes it.
    void add(const std::string& eventId, std::int64_t position, ListEnds newEnds) {
      // Must come before the comparison below, so that the first event falls into fromOrigin at
      // index 0. As the ids are appended, a position that left a gap to the end would be stored
      // under the wrong index.
      if (!ends) origin = position;
      if (position < origin) {
        beforeOrigin.emplace_back(eventId);
      } else {
        fromOrigin.emplace_back(eventId);
      }
      ends = newEnds;
      const std::pair place(hashOf(eventId), position);
      // Inserted in sorted order, since positionOf and remove search this vector by halves.
      places.insert(std::upper_bound(places.begin(), places.end(), place), place);
    }
    // Empties the slot but keeps it, and leaves the ends as they are, so the index of every other
    // event still fits its position. The ends row in the table isn't narrowed on removal either,
    // so the two stay equal for sameEnds. An event that isn't at this position is ignored.
    void remove(const std::string& eventId, std::int64_t position) {
      const std::pair place(hashOf(eventId), position);
      const auto found = std::lower_bound(places.begin(), places.end(), place);
      if (found == places.end() || *found != place) return;
      places.erase(found);
      idAt(position).reset();
    }
    // Listed events with their positions, in position order: `limit` at
    // most, from the `offset`th on.
    std::vector<std::pair<std::int64_t, std::string>> listed(
        std::size_t offset, std::optional<std::size_t> limit) const {
      // Emptied slots count neither towards the offset nor the limit. With events at 1, 3 and 4, a
      // hole at 2, offset 1 and limit 2, the walk skips 1, passes over 2 and returns 3 and 4.
      std::vector<std::pair<std::int64_t, std::string>> found;
      if (!ends) return found;
      for (auto position = ends->first; position <= ends->last; ++position) {
        if (limit && found.size() >= *limit) break;
        const auto& id = idAt(position);
        if (!id) continue;
        if (offset > 0) {
          --offset;
          continue;
        }
        found.emplace_back(position, *id);
      }
      return found;
    }

    // The position must lie between the list's ends. There is no range check, and one outside
    // would index past a vector.
    const std::optional<std::string>& idAt(std::int64_t position) const {
      return position < origin ? beforeOrigin[static_cast<std::size_t>(origin - 1 - position)]
                               : fromOrigin[static_cast<std::size_t>(position - origin)];
    }
    // Reuses the index arithmetic of the const overload. Casting the const away is allowed because
    // this overload is only called on a list that isn't const.
    std::optional<std::string>& idAt(std::int64_t position) {
      return const_cast<std::optional<std::string>&>(std::as_const(*this).idAt(position));
    }
    // Used for lookups in memory only and not written to a table, so it doesn't matter that
    // std::hash may give other values in another build.
    static std::size_t hashOf(const std::string& eventId) {
      return std::hash<std::string>{}(eventId);
    }
  };
  // Lists by the key of their ends row, one for each room and list name. A pointer to an entry
  // stays good while others are added, but not once it is erased or the map cleared, which is why
  // callers finish with it before their next co_await.
  std::unordered_map<std::string, List> lists;
  // Whether the forgetting is already registered for the running transaction, so that many lists
  // share one callback.
  bool armed = false;

  // The list kept for `endsKey`, given its ends as the boxes have them, or
  // nullptr when the boxes must answer. Work outside the transaction reads
  // what is committed, from the boxes.
  static List* find(const std::shared_ptr<FreshLists>& self, MatrixSdkDatabase& database,
                    const std::string& endsKey, const std::optional<ListEnds>& ends) {
    // The cheap way out for the common case: nothing is kept, and a list that already has ends
    // can't become known whole.
    if (self->lists.empty() && ends) return nullptr;
    if (!database.isInTransaction()) return nullptr;
    if (const auto found = self->lists.find(endsKey); found != self->lists.end()) {
      // Ends that differ mean the boxes were changed without this copy, so it is dropped. The code
      // below then starts an empty list if the boxes have no ends either, and otherwise leaves the
      // answer to them.
      if (sameEnds(found->second.ends, ends)) return &found->second;
      self->lists.erase(found);
    }
    // Every list with rows has its ends: one without is empty.
    if (ends || !arm(self, database)) return nullptr;
    // Creates the entry empty. That is right only because the checks above have shown that the
    // list has no ends and that a transaction is running.
    return &self->lists[endsKey];
  }

  // Registers the forgetting once per transaction, for the commit and for the drop alike, since in
  // both cases the rows are read from the tables afterwards. Returns false when nothing may be
  // kept.
  static bool arm(const std::shared_ptr<FreshLists>& self, MatrixSdkDatabase& database) {
    if (self->armed) return true;
    // Set before afterCommit is called, because the callback may run inside that call and set it
    // back to false. Set afterwards, it would stay true with no callback left to clear the lists.
    self->armed = true;
    // Holds the lists weakly, so a callback that is still waiting neither keeps them alive nor
    // touches them after they are gone.
    const auto forget = [weak = std::weak_ptr<FreshLists>(self)] {
      if (const auto lists = weak.lock()) {
        lists->lists.clear();
        lists->armed = false;
      }
    };
    database.afterCommit(forget, forget);
    // Outside a transaction the forgetting has run already.
    return self->armed;
  }
};

// What a sync update says about a room, copied out before the work is handed to inTurn. The work
// may run after storeRoomUpdate has returned, when the caller's update may be gone. An empty field
// means the update said nothing about it, and storeRoomUpdateIn decides what that leaves.
struct RoomStorage::RoomUpdateValues {
  std::string roomId;
  Membership membership = Membership::join;
  std::optional<std::int64_t> highlightCount;
  std::optional<std::int64_t> notificationCount;
  std::optional<std::string> timelinePrevBatch;
  std::optional<nlohmann::json> summary;
  std::optional<Event> lastEvent;
};

// The boxes come from the database's shared collection, so the store has to be open already. Most
// hold JSON objects, while the two boxes for timeline rows and positions hold plain strings: an
// event id and an encoded position.
RoomStorage::RoomStorage(std::shared_ptr<MatrixSdkDatabase> database)
    : database_(std::move(database)), freshLists_(std::make_shared<FreshLists>()) {
  auto& c = *database_->collection();
  const auto open = [&](std::string_view name) { return c.openBox<JsonMap>(std::string(name)); };
  accountDataBox_ = open(MatrixSdkDatabase::kAccountDataBox);
  roomsBox_ = open(MatrixSdkDatabase::kRoomsBox);
  preloadRoomStateBox_ = open(MatrixSdkDatabase::kPreloadRoomStateBox);
  nonPreloadRoomStateBox_ = open(MatrixSdkDatabase::kNonPreloadRoomStateBox);
  roomMembersBox_ = open(MatrixSdkDatabase::kRoomMembersBox);
  roomAccountDataBox_ = open(MatrixSdkDatabase::kRoomAccountDataBox);
  presencesBox_ = open(MatrixSdkDatabase::kPresencesBox);
  eventsBox_ = open(MatrixSdkDatabase::kEventsBox);
  userProfilesBox_ = open(MatrixSdkDatabase::kUserProfilesBox);
  readReceiptsBox_ = open(MatrixSdkDatabase::kReadReceiptsBox);
  timelineEventsBox_ = c.openBox<std::string>(std::string(MatrixSdkDatabase::kTimelineEventsBox));
  timelinePositionsBox_ =
      c.openBox<std::string>(std::string(MatrixSdkDatabase::kTimelinePositionsBox));
  timelineEndsBox_ = c.openBox<JsonMap>(std::string(MatrixSdkDatabase::kTimelineEndsBox));
}

RoomStorage::~RoomStorage() = default;

// Work that reads what it writes over runs at once, unless a transaction runs
// that the caller is no part of: then as a transaction of its own once that
// one has ended, so that it neither reads past the running one nor writes an
// older state over it.
template <class Work>
Future<void> RoomStorage::inTurn(Work work) {
  // When the work runs at once, the callable is destroyed as soon as this returns, possibly before
  // its future is done. So it must not be a coroutine that reads its own captures. The callers
  // pass plain lambdas that move their captures into the parameters of a coroutine, whose frame
  // then owns them.
  if (!database_->collection()->outsideRunningTransaction()) return work();
  return database_->transaction(std::move(work));
}

// --- Rooms ---------------------------------------------------------------------

Future<void> RoomStorage::storeRoomUpdate(std::string roomId, const SyncRoomUpdate& update,
                                          std::optional<Event> lastEvent, Client& client) {
  // This method is no coroutine, so a throw would leave it directly. It is turned into a failed
  // future, so the caller meets a refused room id the same way as a failure of the later work.
  try {
    checkedRoomId(roomId);
  } catch (...) {
    return Future<void>::error(std::current_exception());
  }
  RoomUpdateValues values{roomId, Membership::join, {}, {}, {}, {}, std::move(lastEvent)};
  if (const auto* joined = dynamic_cast<const JoinedRoomUpdate*>(&update)) {
    if (joined->unreadNotifications) {
      values.highlightCount = joined->unreadNotifications->highlightCount;
      values.notificationCount = joined->unreadNotifications->notificationCount;
    }
    if (joined->timeline) values.timelinePrevBatch = joined->timeline->prevBatch;
    if (joined->summary) values.summary = record::write<nlohmann::json>(*joined->summary);
  } else if (dynamic_cast<const InvitedRoomUpdate*>(&update)) {
    // An invitation brings only the membership and the last event. Counts, summary and previous
    // batch stay empty.
    values.membership = Membership::invite;
  } else if (const auto* left = dynamic_cast<const LeftRoomUpdate*>(&update)) {
    // Without include_leave a left room's data goes.
    if (!client.syncFilter.room.includeLeave.value_or(false)) return forgetRoom(std::move(roomId));
    values.membership = Membership::leave;
    if (left->timeline) values.timelinePrevBatch = left->timeline->prevBatch;
  } else {
    // An update of some other kind changes nothing and succeeds at once.
    return tandrel::async::readyFuture();
  }
  // The client is held by a shared pointer, as the work may wait for another transaction to end
  // and still needs it to build the Room.
  return inTurn([this, values = std::move(values), client = client.shared_from_this()]() mutable {
    return storeRoomUpdateIn(std::move(values), std::move(client));
  });
}

Future<void> RoomStorage::storeRoomUpdateIn(RoomUpdateValues values,
                                            std::shared_ptr<Client> client) {
  // Reads the stored row and writes a whole new one in one of three ways: a room not stored yet is
  // built from the update, a joined one is rebuilt from old and new values, and an invited or left
  // one is changed in place.
  const auto& roomId = values.roomId;
  const auto stored = co_await roomsBox_->get(roomId);
  const bool joined = values.membership == Membership::join;
  std::shared_ptr<Room> room;
  if (!stored) {
    Room::Fields fields;
    fields.membership = values.membership;
    fields.lastEvent = std::move(values.lastEvent);
    if (joined) {
      fields.highlightCount = values.highlightCount.value_or(0);
      fields.notificationCount = values.notificationCount.value_or(0);
      fields.prevBatch = values.timelinePrevBatch;
      if (values.summary) fields.summary = record::read<RoomSummary>(*values.summary);
    } else if (values.membership == Membership::leave) {
      fields.prevBatch = values.timelinePrevBatch;
    }
    room = std::make_shared<Room>(roomId, *client, std::move(fields));
  } else if (joined) {
    const auto old = Room::fromJson(stored->json(), *client);
    Room::Fields fields;
    // What the update leaves out keeps its stored value. With 2 highlights and 7 notifications
    // stored and an update that only says 0 notifications, the row ends up with 2 and 0. An
    // explicit 0 is a value and not an absence, so it does reset the count.
    fields.highlightCount = values.highlightCount.value_or(old->highlightCount);
    fields.notificationCount = values.notificationCount.value_or(old->notificationCount);
    fields.prevBatch = values.timelinePrevBatch ? values.timelinePrevBatch : old->prev_batch;
    // Merged name by name as JSON, because an update may carry only part of the summary. A name it
    // holds replaces the old value whole, a list included, and a name it lacks keeps the old one.
    auto summary = record::write<nlohmann::json>(old->summary);
    if (values.summary) {
      for (const auto& [name, value] : values.summary->items()) summary[name] = value;
    }
    fields.summary = record::read<RoomSummary>(summary);
    // Taken as the caller passed it: without one, the rebuilt room has no last event. The branch
    // below differs and keeps the stored event in that case.
    fields.lastEvent = std::move(values.lastEvent);
    room = std::make_shared<Room>(roomId, *client, std::move(fields));
  } else {
    // Working on the stored room keeps its counts, summary and other fields. The previous batch
    // changes only for a left room whose update brought one.
    room = Room::fromJson(stored->json(), *client);
    room->updateInfo([&](RoomInfo& info) {
      info.membership = values.membership;
      if (values.membership == Membership::leave && values.timelinePrevBatch) {
        info.prevBatch = values.timelinePrevBatch;
      }
      if (values.lastEvent) info.lastEvent = std::move(values.lastEvent);
    });
  }
  co_await roomsBox_->put(roomId, room->toJson());
}

Future<void> RoomStorage::setRoomPrevBatch(std::optional<std::string> prevBatch, std::string roomId,
                                           Client& client) {
  return inTurn([this, prevBatch = std::move(prevBatch), roomId = std::move(roomId),
                 client = client.shared_from_this()]() mutable {
    return setRoomPrevBatchIn(std::move(prevBatch), std::move(roomId), std::move(client));
  });
}

// Reads the room row, sets one field and writes the row back, which is why it runs through inTurn.
// A room that isn't stored is left alone rather than created, and an empty prevBatch clears the
// stored one.
Future<void> RoomStorage::setRoomPrevBatchIn(std::optional<std::string> prevBatch,
                                             std::string roomId, std::shared_ptr<Client> client) {
  checkedRoomId(roomId);
  const auto stored = co_await roomsBox_->get(roomId);
  if (!stored) co_return;
  auto room = Room::fromJson(stored->json(), *client);
  room->updateInfo([&](RoomInfo& info) { info.prevBatch = std::move(prevBatch); });
  co_await roomsBox_->put(roomId, room->toJson());
}

// Walks the keys of the whole table, so its cost grows with all rooms and not just this one. The
// first part is compared in full, since a mere prefix test would let "!ab" match the room "!a".
Future<void> RoomStorage::deleteRoomRows(Box<JsonMap>& box, const std::string& roomId) {
  for (const auto& key : co_await box.getAllKeys()) {
    if (firstPart(key) == roomId) co_await box.deleteKey(key);
  }
}

Future<void> RoomStorage::forgetRoom(std::string roomId) {
  return inTurn([this, roomId = std::move(roomId)]() mutable { return forgetRoomIn(std::move(roomId)); });
}

// Drops both lists first, through dropList, so that their ends and the copies in memory go with
// the rows. The boxes in the loop have keys that begin with the room id, while receipts and the
// room itself are filed under the id alone.
Future<void> RoomStorage::forgetRoomIn(std::string roomId) {
  checkedRoomId(roomId);
  // The unsent list goes too: nothing could ever read it again.
  co_await dropList(roomId, "");
  co_await dropList(roomId, kSendingListKey);
  for (auto* box : {eventsBox_.get(), preloadRoomStateBox_.get(), nonPreloadRoomStateBox_.get(),
                    roomMembersBox_.get(), roomAccountDataBox_.get()}) {
    co_await deleteRoomRows(*box, roomId);
  }
  co_await readReceiptsBox_->deleteKey(roomId);
  co_await roomsBox_->deleteKey(roomId);
}

Future<void> RoomStorage::deleteTimelineForRoom(std::string roomId) {
  return inTurn([this, roomId = std::move(roomId)]() mutable {
    return deleteTimelineForRoomIn(std::move(roomId));
  });
}

// Clears the timeline but keeps the event rows that unsent events still need: their own and those
// they relate to. If the timeline holds A and B and an unsent event relates to A, the list is
// emptied, the row of B is deleted and the row of A stays.
Future<void> RoomStorage::deleteTimelineForRoomIn(std::string roomId) {
  checkedRoomId(roomId);
  // The ids have to be collected here, because once the list is gone nothing says which event rows
  // belonged to it.
  const auto dropped = co_await dropList(roomId, "");
  std::set<std::string> kept;
  for (auto& id : co_await listIds(roomId, kSendingListKey, 0, std::nullopt)) {
    if (const auto row = co_await eventsBox_->get(key(roomId, id))) {
      for (auto& related : timeline_keys::relatedEventIds(row->json())) {
        kept.insert(std::move(related));
      }
    }
    kept.insert(std::move(id));
  }
  for (const auto& id : dropped) {
    if (!kept.contains(id)) co_await eventsBox_->deleteKey(key(roomId, id));
  }
}

// --- Timeline lists ------------------------------------------------------------

// Every list with rows has its ends, so a list never written (the unsent
// events of most rooms, every list of a first sync) needs no lookup of its
// rows: its ends, once read, are known absent.
Future<std::optional<std::int64_t>> RoomStorage::positionIn(std::string roomId, std::string list,
                                                           std::string eventId) {
  // The answer comes from one of three places: absent ends mean that the event isn't listed, a
  // list kept in memory is searched by hash, and otherwise the position row is read.
  // FreshLists::find is asked even without ends, as it also forgets a copy that no longer matches.
  const auto endsKey = timeline_keys::listKey(roomId, list);
  const auto ends = listEndsIfAny(co_await timelineEndsBox_->get(endsKey));
  const auto* fresh = FreshLists::find(freshLists_, *database_, endsKey, ends);
  if (!ends) co_return std::nullopt;
  if (fresh) co_return fresh->positionOf(eventId);
  const auto stored =
      co_await timelinePositionsBox_->get(timeline_keys::positionKey(roomId, list, eventId));
  if (!stored) co_return std::nullopt;
  co_return timeline_keys::decodePosition(*stored);
}

// The event must not be in this list yet, or it would get a second event row while its position
// row names only the newer one. storeEventUpdateIn checks with positionIn first, and moveToFront
// takes the old row out.
Future<void> RoomStorage::addToList(std::string roomId, std::string list, std::string eventId,
                                    bool atEnd) {
  const auto endsKey = timeline_keys::listKey(roomId, list);
  // The ends this transaction wrote already are changed where they wait
  // for the commit: one list grows by every event of the room's answer.
  auto* pendingEnds = timelineEndsBox_->pendingForChange(endsKey);
  std::optional<ListEnds> stored;
  if (pendingEnds) {
    stored = listEndsOf(*pendingEnds);
  } else if (const auto row = co_await timelineEndsBox_->get(endsKey)) {
    stored = listEndsOf(*row);
  }
  auto* fresh = FreshLists::find(freshLists_, *database_, endsKey, stored);
  auto ends = stored.value_or(ListEnds{});
  // The front grows downwards and the end upwards, so no existing row is renumbered. With ends 5
  // and 8, a new front event gets 4 and a new last one gets 9.
  const auto position = atEnd ? ++ends.last : --ends.first;
  // These two lines matter only for an empty list, where one end is still the crossed default.
  // Adding at the end steps last from P-1 to P, and min then pulls first from P+1 down to P, so
  // both ends name the one event.
  ends.first = std::min(ends.first, position);
  ends.last = std::max(ends.last, position);
  if (fresh) {
    // The unheld writes are only for a list that FreshLists keeps, because reads of it are then
    // answered from memory. Both rows and the copy change together.
    timelineEventsBox_->putUnheld(timeline_keys::rowKey(roomId, list, position), eventId);
    timelinePositionsBox_->putUnheld(timeline_keys::positionKey(roomId, list, eventId),
                                     timeline_keys::encodePosition(position));
    fresh->add(eventId, position, ends);
  } else {
    co_await timelineEventsBox_->put(timeline_keys::rowKey(roomId, list, position), eventId);
    co_await timelinePositionsBox_->put(timeline_keys::positionKey(roomId, list, eventId),
                                        timeline_keys::encodePosition(position));
  }
  if (pendingEnds) {
    (*pendingEnds)["first"] = ends.first;
    (*pendingEnds)["last"] = ends.last;
  } else {
    // Written last, and with it the list starts to exist for readers: without ends, positionIn and
    // listIds don't look for rows at all.
    co_await timelineEndsBox_->put(endsKey,
                                   nlohmann::json{{"first", ends.first}, {"last", ends.last}});
  }
}

// Takes the event out at its current position and adds it again at the front. With ends 5 and 8
// and the event at 7, row 7 is deleted, the event gets 4 and the ends become 4 and 8. Position 7
// stays empty. An event already in front is left alone, which saves the writes and the gap.
Future<void> RoomStorage::moveToFront(std::string roomId, std::string list, std::string eventId,
                                      std::int64_t position) {
  const auto endsKey = timeline_keys::listKey(roomId, list);
  const auto ends = listEndsOf(co_await timelineEndsBox_->get(endsKey));
  if (position == ends.first) co_return;
  if (auto* fresh = FreshLists::find(freshLists_, *database_, endsKey, ends)) {
    timelineEventsBox_->deleteUnheld(timeline_keys::rowKey(roomId, list, position));
    // Its position row is written anew where it is put.
    timelinePositionsBox_->deleteUnheld(timeline_keys::positionKey(roomId, list, eventId));
    fresh->remove(eventId, position);
  } else {
    // The position row isn't deleted here, because addToList puts a new value under the same key.
    co_await timelineEventsBox_->deleteKey(timeline_keys::rowKey(roomId, list, position));
  }
  co_await addToList(std::move(roomId), std::move(list), std::move(eventId), false);
}

// Does nothing for an event that isn't listed, so callers needn't check. The ends stay as they are
// even when the first or last event goes, and a list emptied this way still has ends.
Future<void> RoomStorage::removeFromList(std::string roomId, std::string list,
                                         std::string eventId) {
  const auto position = co_await positionIn(roomId, list, eventId);
  if (!position) co_return;
  const auto rowKey = timeline_keys::rowKey(roomId, list, *position);
  const auto positionKey = timeline_keys::positionKey(roomId, list, eventId);
  // Still kept only if positionIn found its ends unchanged.
  if (const auto kept = freshLists_->lists.find(timeline_keys::listKey(roomId, list));
      kept != freshLists_->lists.end()) {
    timelineEventsBox_->deleteUnheld(rowKey);
    timelinePositionsBox_->deleteUnheld(positionKey);
    kept->second.remove(eventId, *position);
    co_return;
  }
  co_await timelineEventsBox_->deleteKey(rowKey);
  co_await timelinePositionsBox_->deleteKey(positionKey);
}

// The ids in list order, front first. Offset and limit count listed events and not positions, so
// gaps don't shorten a page. A list without ends is empty and costs no read of its rows.
Future<std::vector<std::string>> RoomStorage::listIds(std::string roomId, std::string list,
                                                      std::size_t offset,
                                                      std::optional<std::size_t> limit) {
  std::vector<std::string> ids;
  const auto endsKey = timeline_keys::listKey(roomId, list);
  const auto ends = listEndsIfAny(co_await timelineEndsBox_->get(endsKey));
  if (!ends) co_return ids;
  if (const auto* fresh = FreshLists::find(freshLists_, *database_, endsKey, ends)) {
    for (auto& [position, eventId] : fresh->listed(offset, limit))
      ids.push_back(std::move(eventId));
    co_return ids;
  }
  auto [from, to] = timeline_keys::rowRange(roomId, list);
  for (auto& [rowKey, eventId] :
       co_await timelineEventsBox_->getRange(std::move(from), std::move(to), offset, limit)) {
    ids.push_back(std::move(eventId));
  }
  co_return ids;
}

// Deletes the list's rows and ends but not the event rows, and returns the ids so that the caller
// can decide about those.
Future<std::vector<std::string>> RoomStorage::dropList(std::string roomId, std::string list) {
  std::vector<std::string> ids;
  const auto endsKey = timeline_keys::listKey(roomId, list);
  const auto ends = listEndsIfAny(co_await timelineEndsBox_->get(endsKey));
  if (ends) {
    if (const auto* fresh = FreshLists::find(freshLists_, *database_, endsKey, ends)) {
      for (auto& [position, eventId] : fresh->listed(0, std::nullopt)) {
        timelineEventsBox_->deleteUnheld(timeline_keys::rowKey(roomId, list, position));
        timelinePositionsBox_->deleteUnheld(timeline_keys::positionKey(roomId, list, eventId));
        ids.push_back(std::move(eventId));
      }
    } else {
      auto [from, to] = timeline_keys::rowRange(roomId, list);
      for (auto& [rowKey, eventId] :
           co_await timelineEventsBox_->getRange(std::move(from), std::move(to))) {
        co_await timelineEventsBox_->deleteKey(rowKey);
        co_await timelinePositionsBox_->deleteKey(
            timeline_keys::positionKey(roomId, list, eventId));
        ids.push_back(std::move(eventId));
      }
    }
    // Deleted after the rows, and needed for the call below: passing no ends makes
    // FreshLists::find discard the old copy and start an empty one. Events added later in this
    // transaction are then kept in memory.
    co_await timelineEndsBox_->deleteKey(endsKey);
  }
  // Empty now, and known whole from here on.
  FreshLists::find(freshLists_, *database_, endsKey, std::nullopt);
  co_return ids;
}

Future<std::vector<std::shared_ptr<Room>>> RoomStorage::getRoomList(Client& client) {
  return getRoomListIn(client.shared_from_this());
}

Future<std::vector<std::shared_ptr<Room>>> RoomStorage::getRoomListIn(
    std::shared_ptr<Client> client) {
  // The inner coroutine captures by reference, which holds because this one waits for it and its
  // frame owns the client.
  co_return co_await runBenchmarked(
      "Get room list from store", [&]() -> Future<std::vector<std::shared_ptr<Room>>> {
        std::vector<std::shared_ptr<Room>> rooms;
        // Read row by row: from outside a running transaction only once
        // none of the tables holds its uncommitted rows.
        const std::array<const BoxBase*, 4> tables = {roomsBox_.get(), readReceiptsBox_.get(),
                                                      preloadRoomStateBox_.get(),
                                                      roomAccountDataBox_.get()};
        // Checked again after each wait, since another transaction may have written to one of the
        // tables by the time this one resumes.
        while (std::any_of(tables.begin(), tables.end(),
                           [](const BoxBase* box) { return box->mustWaitForCommit(); })) {
          co_await database_->collection()->transactionEnded();
        }
    std::unordered_map<std::string_view, Room*> byId;
    roomsBox_->forEachJson([&](std::string_view, nlohmann::json row) {
      rooms.push_back(Room::fromJson(std::move(row), *client));
    });
    // The keys are views of the ids inside the rooms, which the vector keeps alive while the map
    // is in use.
    for (const auto& room : rooms) byId.emplace(room->id, room.get());
    // A room without a stored receipt state keeps the empty one it was built with.
    readReceiptsBox_->forEachJson([&](std::string_view id, nlohmann::json state) {
      if (const auto found = byId.find(id); found != byId.end()) {
        found->second->updateInfo([receipts = LatestReceiptState::fromJson(state)](RoomInfo& info) {
          info.receiptState = receipts;
        });
      }
    });

    // The room's membership decides how a row is read: an invited room has stripped state, the
    // others full events. This is why the room rows have to be loaded first. A row of an unknown
    // room is logged and left in the table.
    preloadRoomStateBox_->forEachJson([&](std::string_view key, nlohmann::json row) {
          const auto found = byId.find(firstPart(key));
          if (found == byId.end()) {
            Logs::instance().w("Found event in store for unknown room", row.dump());
            return;
          }
          auto* room = found->second;
          if (room->membership == Membership::invite) {
            room->setState(
                std::make_shared<StrippedStateEvent>(record::read<StrippedStateEvent>(std::move(row))));
          } else {
            room->setState(
                std::make_shared<Event>(Event::fromJson(std::move(row), room->shared_from_this())));
          }
        });

        // Collected during the walk and deleted after it, because the callback is an ordinary
        // function that can't wait for a deletion, and the table isn't changed while it is being
        // walked.
        std::vector<std::string> orphans;
        roomAccountDataBox_->forEachJson([&](std::string_view key, nlohmann::json row) {
          const auto found = byId.find(firstPart(key));
          if (found == byId.end()) {
            orphans.emplace_back(key);
            return;
          }
          auto event = record::read<BasicEvent>(std::move(row));
          auto type = event.type;
          found->second->updateInfo([&](RoomInfo& info) {
            info.accountData.insert_or_assign(std::move(type), std::move(event));
          });
        });
        for (const auto& key : orphans) {
          Logs::instance().w("Found account data for unknown room " + std::string(firstPart(key)) +
                             ". Delete now...");
          co_await roomAccountDataBox_->deleteKey(key);
        }
        // Comes after the state rows have been set, because members the rooms already have are
        // then not read again.
        co_await loadNameMembers(rooms, client->userID);
        co_return rooms;
      });
}

// The members a room's name and avatar are made from (the summary's heroes,
// the direct-chat partner, the own user and an invitation's inviter), so a
// restarted client shows the names it showed before without asking anyone.
Future<void> RoomStorage::loadNameMembers(const std::vector<std::shared_ptr<Room>>& rooms,
                                          std::optional<std::string> ownUserId) {
  std::unordered_map<std::string, std::string> partners;
  if (const auto direct = co_await accountDataBox_->get("m.direct")) {
    // The first user listing a room, as Room::directChatMatrixID picks it.
    for (const auto& [userId, roomIds] : direct->json().items()) {
      if (!roomIds.is_array()) continue;
      for (const auto& roomId : roomIds) {
        if (roomId.is_string()) partners.try_emplace(roomId.get<std::string>(), userId);
      }
    }
  }

  std::vector<std::pair<Room*, std::string>> wanted;
  // Notes a member to be loaded unless the id is empty, holds the bar that separates the parts of
  // a key, or the room already has that member's state.
  const auto want = [&](Room& room, const std::string& userId) {
    if (userId.empty() || userId.find('|') != std::string::npos) return;
    if (room.getState("m.room.member", userId)) return;
    wanted.emplace_back(&room, userId);
  };
  for (const auto& room : rooms) {
    if (room->summary.mHeroes) {
      for (const auto& hero : *room->summary.mHeroes) want(*room, hero);
    }
    if (const auto partner = partners.find(room->id); partner != partners.end()) {
      want(*room, partner->second);
    }
    if (ownUserId) want(*room, *ownUserId);
  }

  // Reads the wanted rows in one call and matches them by index, so wanted must not change between
  // building the keys and the loop. Members that aren't stored are skipped. The list is emptied at
  // the end so that a second call loads only what was added since.
  const auto load = [&]() -> Future<void> {
    std::vector<std::string> keys;
    keys.reserve(wanted.size());
    for (const auto& [room, userId] : wanted) keys.push_back(key(room->id, userId));
    const auto rows = co_await roomMembersBox_->getAll(std::move(keys));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i]) continue;
      auto* room = wanted[i].first;
      if (room->membership == Membership::invite) {
        room->setState(std::make_shared<StrippedStateEvent>(
            record::read<StrippedStateEvent>(rows[i]->json())));
      } else {
        room->setState(
            std::make_shared<Event>(Event::fromJson(rows[i]->json(), room->shared_from_this())));
      }
    }
    wanted.clear();
  };
  // Has to finish before the loop below, which finds the inviter through the own member event that
  // this call may have loaded.
  co_await load();

  // An invitation is named after whoever sent it.
  if (!ownUserId) co_return;
  for (const auto& room : rooms) {
    if (room->membership != Membership::invite) continue;
    if (const auto own = room->getState("m.room.member", *ownUserId)) want(*room, own->senderId);
  }
  if (!wanted.empty()) co_await load();
}

// --- Events --------------------------------------------------------------------

Future<void> RoomStorage::storeEventUpdate(std::string roomId,
                                           std::shared_ptr<StrippedStateEvent> event,
                                           EventUpdateType type, Client& client,
                                           std::shared_ptr<const Room> judge) {
  return inTurn([this, roomId = std::move(roomId), event = std::move(event), type,
                 client = client.shared_from_this(), judge = std::move(judge)]() mutable {
    return storeEventUpdateIn(std::move(roomId), std::move(event), type, std::move(client),
                              std::move(judge));
  });
}

Future<void> RoomStorage::storeEventUpdateIn(std::string roomId,
                                             std::shared_ptr<StrippedStateEvent> event,
                                             EventUpdateType type, std::shared_ptr<Client> client,
                                             std::shared_ptr<const Room> judge) {
  // Works in four steps: a redaction is applied to its target, a later decryption replaces its row
  // and ends there, a timeline or history event is written and listed, and a state event is also
  // filed as the room's state.
  checkedRoomId(roomId);
  if (!event) co_return;
  // Only what is not a room event yet needs the room: an answer's new rooms
  // are listed only once it is committed, and one made here for each of
  // their events would cost more than writing it.
  std::shared_ptr<Room> knownRoom;
  const auto roomOf = [&] {
    if (!knownRoom) knownRoom = client->getRoomById(roomId);
    if (!knownRoom) knownRoom = std::make_shared<Room>(roomId, *client);
    return knownRoom;
  };
  // Null for a stripped event, which therefore skips the first three steps and can only become a
  // state row.
  auto* full = dynamic_cast<MatrixEvent*>(event.get());
  // The event's row when it is written from the event itself: then it is
  // also the text of its state row.
  SharedText eventRow;

  // Changes the stored row of the redacted event, if there is one. The judge, when given, decides
  // from the two senders in place of the client's room. The redaction itself goes on to the steps
  // below and is listed like other events.
  if (event->type == "m.room.redaction" && full) {
    const auto room = roomOf();
    const auto redaction = Event::fromMatrixEvent(*full, room);
    if (const auto redacted = redaction.redactedEventId()) {
      const auto eventKey = key(roomId, *redacted);
      if (const auto stored = co_await eventsBox_->get(eventKey)) {
        auto target = Event::fromJson(stored->json(), room);
        if ((judge ? *judge : *room).redactionCounts(redaction.senderId, target.senderId)) {
          target.setRedactionEvent(redaction);
          co_await eventsBox_->put(eventKey, target.toJson());
        }
      }
    }
  }

  if (type == EventUpdateType::decryptedTimelineQueue && full) {
    // Decrypted later: the row changes where it is, and only when stored.
    auto* given = dynamic_cast<Event*>(full);
    const auto roomEvent = given ? *given : Event::fromMatrixEvent(*full, roomOf());
    const auto eventKey = key(roomId, roomEvent.eventId);
    if (const auto stored = co_await eventsBox_->get(eventKey)) {
      auto row = roomEvent;
      // The decrypted event takes over the status already stored, so decrypting changes the
      // content but not how far the event was sent.
      if (const auto status = storedStatus(stored->json())) row.status = *status;
      co_await eventsBox_->put(eventKey, row.toJson());
    }
    co_return;
  }

  if ((type == EventUpdateType::timeline || type == EventUpdateType::history) && full) {
    auto* given = dynamic_cast<Event*>(full);
    std::optional<Event> made;
    if (!given) made = Event::fromMatrixEvent(*full, roomOf());
    // When the caller passed an Event, this is that very object, so the status merged below is
    // also set on the caller's event.
    Event& roomEvent = given ? *given : *made;

    std::optional<EventStatus> previous;
    bool lowered = false;
    // Reading the old row, deciding and building the new text happen in this one call, so previous
    // and lowered are set for the code that follows.
    eventsBox_->replaceText(
        key(roomId, roomEvent.eventId), [&](const std::optional<JsonMap>& stored) {
          previous = stored ? storedStatus(stored->json()) : std::nullopt;
          // Nothing lowers a synced event, not even its state rows.
          lowered = roomEvent.status != EventStatus::synced && previous == EventStatus::synced;
          if (lowered) return SharedText();
          // An error replaces whatever is stored, short of synced. Other statuses are merged with
          // the stored one, so a late report of an earlier stage doesn't have to win.
          if (roomEvent.status != EventStatus::error && previous) {
            roomEvent.status = latestEventStatus(*previous, roomEvent.status);
          }
          auto rowText = exactSharedText(roomEvent.toJsonText());
          // Left empty for a row made from a MatrixEvent, because the state row then takes the
          // form storedForm gives the original event, which is not that of the made row.
          if (given) eventRow = rowText;
          return rowText;
        });
    // Stops before the lists and the state rows, so an outdated copy of a synced event changes
    // nothing at all.
    if (lowered) co_return;

    const bool sent = isSent(roomEvent.status);
    const std::string list = sent ? "" : kSendingListKey;
    const bool history = type == EventUpdateType::history;
    // A sent event that is now synced moves to the front.
    const bool toFront =
        roomEvent.status == EventStatus::synced && previous && isSent(*previous) && !history;
    if (const auto position = co_await positionIn(roomId, list, roomEvent.eventId); !position) {
      // Live events go to the front and history to the end, which keeps the newest first. In a new
      // list with P for kFirstPosition, live A gets P, live B gets P-1 and an older event from
      // history gets P+1, so it reads B, A, history.
      co_await addToList(roomId, list, roomEvent.eventId, history);
    } else if (toFront) {
      co_await moveToFront(roomId, list, roomEvent.eventId, *position);
    }

    if (sent) {
      // An event that was waiting to be sent leaves that list once it counts as sent. For the
      // others this finds no position and does nothing.
      co_await removeFromList(roomId, kSendingListKey, roomEvent.eventId);
      // The real event replaces its local echo.
      if (const auto transactionId = roomEvent.transactionId();
          transactionId && *transactionId != roomEvent.eventId) {
        // The echo was stored under the transaction id, and its row and list entries go. The
        // comparison above matters, since with equal ids the event just written would delete
        // itself.
        co_await removeEvent(*transactionId, roomId);
      }
    }
  }

  // History is left out on purpose: a state row's key has no event id, so an older event would
  // replace the current state.
  if (event->stateKey && (type == EventUpdateType::timeline || type == EventUpdateType::state ||
                          type == EventUpdateType::inviteState)) {
    const auto put = [&](Box<JsonMap>& box, std::string rowKey) {
      return eventRow ? box.putText(std::move(rowKey), eventRow)
                      : box.putText(std::move(rowKey), storedFormText(*event));
    };
    // Members have a table of their own, keyed by room and user, so getUser can read one directly.
    // Other state needs the type in the key too, and only the types the client calls important go
    // into the table that getRoomList reads whole.
    if (event->type == "m.room.member") {
      co_await put(*roomMembersBox_, key(roomId, *event->stateKey));
    } else {
      auto& box = client->isImportantStateEvent(event->type) ? preloadRoomStateBox_
                                                             : nonPreloadRoomStateBox_;
      co_await put(*box, TupleKey(roomId, event->type, *event->stateKey).toString());
    }
  }
}

// Builds the same keys that getEventById and storeEventUpdateIn use, so that the rows loaded here
// are the ones they ask for.
Future<void> RoomStorage::preloadEvents(std::string roomId, std::vector<std::string> eventIds) {
  checkedRoomId(roomId);
  std::vector<std::string> keys;
  keys.reserve(eventIds.size());
  for (const auto& eventId : eventIds) keys.push_back(key(roomId, eventId));
  co_await eventsBox_->preload(std::move(keys));
}

Future<void> RoomStorage::removeEvent(std::string eventId, std::string roomId) {
  return inTurn([this, eventId = std::move(eventId), roomId = std::move(roomId)]() mutable {
    return removeEventIn(std::move(eventId), std::move(roomId));
  });
}

// Takes the event out of both lists as well as deleting its row, because the caller may not know
// which one holds it, and a list where it is missing is no error.
Future<void> RoomStorage::removeEventIn(std::string eventId, std::string roomId) {
  checkedRoomId(roomId);
  co_await eventsBox_->deleteKey(key(roomId, eventId));
  // The room's two lists: the timeline and the unsent events.
  co_await removeFromList(roomId, "", eventId);
  co_await removeFromList(roomId, kSendingListKey, eventId);
}

Future<std::optional<Event>> RoomStorage::getEventById(std::string eventId,
                                                       std::shared_ptr<Room> room) {
  checkedRoomId(room->id);
  const auto row = co_await eventsBox_->get(key(room->id, eventId));
  if (!row) co_return std::nullopt;
  co_return Event::fromJson(row->json(), room);
}

Future<std::vector<Event>> RoomStorage::getEventList(std::shared_ptr<Room> room,
                                                     EventListOptions options) {
  checkedRoomId(room->id);
  co_return co_await runBenchmarked("Get event list", [&]() -> Future<std::vector<Event>> {
    std::vector<std::string> ids;
    // Unsent events come before the timeline, on the first page only, and count neither towards
    // start nor limit. With 2 unsent events and a limit of 30, start 0 can return 32 events. The
    // next page therefore starts at 30, not 32.
    if (options.start == 0) ids = co_await listIds(room->id, kSendingListKey, 0, std::nullopt);
    // Only the page is read: paging through a long history reads each row once.
    if (!options.onlySending) {
      for (auto& id : co_await listIds(room->id, "", options.start, options.limit)) {
        ids.push_back(std::move(id));
      }
    }
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(key(room->id, id));
    std::vector<Event> events;
    for (const auto& row : co_await eventsBox_->getAll(std::move(keys))) {
      // An id whose event row is gone is skipped, so a page can be shorter than the ids it was
      // built from.
      if (row) events.push_back(Event::fromJson(row->json(), room));
    }
    co_return events;
  });
}

// The ids of the timeline alone, in list order. Unsent events aren't among them, unlike in
// getEventList.
Future<std::vector<std::string>> RoomStorage::getEventIdList(std::shared_ptr<Room> room) {
  checkedRoomId(room->id);
  co_return co_await runBenchmarked("Get event id list", [&]() -> Future<std::vector<std::string>> {
    co_return co_await listIds(room->id, "", 0, std::nullopt);
  });
}

// A smaller position is nearer the front, so newer. It is good for comparing two events but not
// for counting those between them, since removed and moved events leave gaps.
Future<std::optional<std::int64_t>> RoomStorage::getTimelinePosition(std::shared_ptr<Room> room,
                                                                    std::string eventId) {
  checkedRoomId(room->id);
  return positionIn(room->id, "", std::move(eventId));
}

// --- Members and state -----------------------------------------------------------

Future<std::optional<User>> RoomStorage::getUser(std::string userId, std::shared_ptr<Room> room) {
  checkedRoomId(room->id);
  const auto row = co_await roomMembersBox_->get(key(room->id, userId));
  if (!row) co_return std::nullopt;
  co_return Event::fromJson(row->json(), room).asUser();
}

// Picks the room's keys out of the whole member table and then reads their rows with one call
// instead of one by one.
Future<std::vector<User>> RoomStorage::getUsers(std::shared_ptr<Room> room) {
  checkedRoomId(room->id);
  std::vector<std::string> keys;
  for (auto& key : co_await roomMembersBox_->getAllKeys()) {
    if (firstPart(key) == room->id) keys.push_back(std::move(key));
  }
  std::vector<User> users;
  for (const auto& row : co_await roomMembersBox_->getAll(std::move(keys))) {
    if (row) users.push_back(Event::fromJson(row->json(), room).asUser());
  }
  co_return users;
}

// The types in `events` are the ones to leave out. The type is read from the key, so the rows of
// excluded types are never loaded.
Future<std::vector<Event>> RoomStorage::getUnimportantRoomEventStatesForRoom(
    std::vector<std::string> events, std::shared_ptr<Room> room) {
  checkedRoomId(room->id);
  std::vector<Event> states;
  for (const auto& key : co_await nonPreloadRoomStateBox_->getAllKeys()) {
    if (firstPart(key) != room->id) continue;
    const auto type = secondPart(key);
    if (std::find(events.begin(), events.end(), type) != events.end()) continue;
    const auto row = co_await nonPreloadRoomStateBox_->get(key);
    if (!row) continue;
    auto event = Event::fromJson(row->json(), room);
    if (event.stateKey) states.push_back(std::move(event));
  }
  co_return states;
}

// --- Account data, receipts, profiles and presence --------------------------------

Future<void> RoomStorage::storeRoomAccountData(std::string roomId, BasicEvent event) {
  checkedRoomId(roomId);
  co_await roomAccountDataBox_->put(key(roomId, event.type), record::write<nlohmann::json>(event));
}

// Stores only the content, with the type as the key. getAccountData puts the two together again.
// It writes without reading first, so it needs no inTurn.
Future<void> RoomStorage::storeAccountData(std::string type, nlohmann::json content) {
  co_await accountDataBox_->put(std::move(type), std::move(content));
}

Future<std::map<std::string, BasicEvent>> RoomStorage::getAccountData() {
  co_return co_await runBenchmarked(
      "Get all account data from store", [&]() -> Future<std::map<std::string, BasicEvent>> {
        std::map<std::string, BasicEvent> events;
        for (const auto& [type, content] : co_await accountDataBox_->getAllValues()) {
          events.insert_or_assign(type, BasicEvent(type, copyMap(content.json())));
        }
        co_return events;
      });
}

// Filed under the room id alone, which is how getRoomListIn finds the room again. The new state
// replaces the stored one whole.
Future<void> RoomStorage::storeLatestReceiptState(std::string roomId, LatestReceiptState state) {
  checkedRoomId(roomId);
  co_await readReceiptsBox_->put(std::move(roomId), state.toJson());
}

Future<void> RoomStorage::storeUserProfile(std::string userId, CachedProfileInformation profile) {
  co_await userProfilesBox_->put(std::move(userId), profile.toJson());
}

Future<std::optional<CachedProfileInformation>> RoomStorage::getUserProfile(std::string userId) {
  const auto row = co_await userProfilesBox_->get(std::move(userId));
  if (!row) co_return std::nullopt;
  co_return CachedProfileInformation::fromJson(row->json());
}

Future<void> RoomStorage::markUserProfileAsOutdated(std::string userId) {
  return inTurn([this, userId = std::move(userId)]() mutable {
    return markUserProfileAsOutdatedIn(std::move(userId));
  });
}

// Reads the profile, sets the flag and writes it all back, which is why it runs through inTurn: a
// newer profile stored in between would otherwise be overwritten with the old one. A user without
// a stored profile gets no row.
Future<void> RoomStorage::markUserProfileAsOutdatedIn(std::string userId) {
  auto profile = co_await getUserProfile(userId);
  if (!profile) co_return;
  profile->outdated = true;
  co_await storeUserProfile(std::move(userId), std::move(*profile));
}

Future<void> RoomStorage::storePresence(std::string userId, CachedPresence presence) {
  co_await presencesBox_->put(std::move(userId), presence.toJson());
}

// An empty result means that no presence is stored for this user, which is different from a stored
// one that says offline.
Future<std::optional<CachedPresence>> RoomStorage::getPresence(std::string userId) {
  const auto row = co_await presencesBox_->get(std::move(userId));
  if (!row) co_return std::nullopt;
  co_return CachedPresence::fromJson(row->json());
}

}  // namespace matrix
