#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/models/cached_profile_information.hpp"
#include "matrix/src/models/receipts.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/event_update.hpp"

namespace matrix {

class Client;
class Room;

// The store's operations on rooms, their events, timelines, state, members
// and account data, and on the per-user caches of profiles and presence, over
// the tables of a MatrixSdkDatabase. Writes join the running store
// transaction; from outside it, work that reads what it writes over waits
// for it and then runs as a transaction of its own.
//
// A room's rows are keys "room id|..." found by the key's first part. A room
// id holding "|" would make one room's keys look like another's, so such ids
// are refused here (std::invalid_argument) before anything is read or written.
class RoomStorage {
 public:
  explicit RoomStorage(std::shared_ptr<MatrixSdkDatabase> database);
  ~RoomStorage();
  RoomStorage(const RoomStorage&) = delete;
  RoomStorage& operator=(const RoomStorage&) = delete;

  // The timeline list of unsent events is kept under this second key part.
  static constexpr const char* kSendingListKey = "SENDING";
  // Whether a room id can be part of the store's keys, whose parts are
  // joined by "|"; every write for another id fails.
  static bool acceptsRoomId(const std::string& roomId) {
    return roomId.find('|') == std::string::npos;
  }

  // A joined, invited or left update (a knock update is not stored).
  tandrel::async::Future<void> storeRoomUpdate(std::string roomId, const SyncRoomUpdate& update,
                                               std::optional<Event> lastEvent, Client& client);
  tandrel::async::Future<void> setRoomPrevBatch(std::optional<std::string> prevBatch,
                                                std::string roomId, Client& client);
  // Deletes every row of the room, its unsent list included.
  tandrel::async::Future<void> forgetRoom(std::string roomId);
  // Drops the timeline list with the rows of its events, except those the
  // unsent events still list or relate to.
  tandrel::async::Future<void> deleteTimelineForRoom(std::string roomId);
  // The stored rooms with their receipt state, important state and room
  // account data, in the order of their rows.
  tandrel::async::Future<std::vector<std::shared_ptr<Room>>> getRoomList(Client& client);

  // `event` is any state or room event record. When it is an Event, the
  // status settled from the stored one is set on it too.
  // A redaction counts by the state of `judge` (the room as the answer
  // leaves it), or of the listed room when none is given.
  tandrel::async::Future<void> storeEventUpdate(std::string roomId,
                                                std::shared_ptr<StrippedStateEvent> event,
                                                EventUpdateType type, Client& client,
                                                std::shared_ptr<const Room> judge = nullptr);
  // Reads the stored rows of these events of a room at once, ahead of
  // storing them one by one.
  tandrel::async::Future<void> preloadEvents(std::string roomId,
                                             std::vector<std::string> eventIds);
  tandrel::async::Future<void> removeEvent(std::string eventId, std::string roomId);
  tandrel::async::Future<std::optional<Event>> getEventById(std::string eventId,
                                                            std::shared_ptr<Room> room);
  struct EventListOptions {
    std::size_t start = 0;
    bool onlySending = false;
    std::optional<std::size_t> limit;
  };
  // The unsent events (only when start is 0), then the timeline from start.
  tandrel::async::Future<std::vector<Event>> getEventList(std::shared_ptr<Room> room,
                                                          EventListOptions options);
  tandrel::async::Future<std::vector<Event>> getEventList(std::shared_ptr<Room> room) {
    return getEventList(std::move(room), EventListOptions{});
  }
  tandrel::async::Future<std::vector<std::string>> getEventIdList(std::shared_ptr<Room> room);
  // The place of a synced or sent event in the room's timeline, lower for
  // newer events, or nothing when the timeline does not hold it. Read
  // without reading the timeline.
  tandrel::async::Future<std::optional<std::int64_t>> getTimelinePosition(
      std::shared_ptr<Room> room, std::string eventId);

  tandrel::async::Future<std::optional<User>> getUser(std::string userId,
                                                      std::shared_ptr<Room> room);
  tandrel::async::Future<std::vector<User>> getUsers(std::shared_ptr<Room> room);
  tandrel::async::Future<std::vector<Event>> getUnimportantRoomEventStatesForRoom(
      std::vector<std::string> events, std::shared_ptr<Room> room);

  tandrel::async::Future<void> storeRoomAccountData(std::string roomId, BasicEvent event);
  tandrel::async::Future<void> storeAccountData(std::string type, nlohmann::json content);
  tandrel::async::Future<std::map<std::string, BasicEvent>> getAccountData();
  tandrel::async::Future<void> storeLatestReceiptState(std::string roomId,
                                                       LatestReceiptState state);
  tandrel::async::Future<void> storeUserProfile(std::string userId,
                                                CachedProfileInformation profile);
  tandrel::async::Future<std::optional<CachedProfileInformation>> getUserProfile(
      std::string userId);
  tandrel::async::Future<void> markUserProfileAsOutdated(std::string userId);
  tandrel::async::Future<void> storePresence(std::string userId, CachedPresence presence);
  tandrel::async::Future<std::optional<CachedPresence>> getPresence(std::string userId);

 private:
  template <class Work>
  tandrel::async::Future<void> inTurn(Work work);
  tandrel::async::Future<void> forgetRoomIn(std::string roomId);
  tandrel::async::Future<void> deleteTimelineForRoomIn(std::string roomId);
  tandrel::async::Future<void> removeEventIn(std::string eventId, std::string roomId);
  tandrel::async::Future<void> markUserProfileAsOutdatedIn(std::string userId);
  struct RoomUpdateValues;
  tandrel::async::Future<void> storeRoomUpdateIn(RoomUpdateValues values,
                                                 std::shared_ptr<Client> client);
  tandrel::async::Future<std::vector<std::shared_ptr<Room>>> getRoomListIn(
      std::shared_ptr<Client> client);
  tandrel::async::Future<void> loadNameMembers(const std::vector<std::shared_ptr<Room>>& rooms,
                                               std::optional<std::string> ownUserId);
  tandrel::async::Future<void> storeEventUpdateIn(std::string roomId,
                                                  std::shared_ptr<StrippedStateEvent> event,
                                                  EventUpdateType type,
                                                  std::shared_ptr<Client> client,
                                                  std::shared_ptr<const Room> judge);
  tandrel::async::Future<void> setRoomPrevBatchIn(std::optional<std::string> prevBatch,
                                                  std::string roomId,
                                                  std::shared_ptr<Client> client);
  // One list of a room: the timeline ("") or the unsent events.
  tandrel::async::Future<std::optional<std::int64_t>> positionIn(std::string roomId,
                                                                 std::string list,
                                                                 std::string eventId);
  // Puts the event first, or last, into the list (it is not in it yet).
  tandrel::async::Future<void> addToList(std::string roomId, std::string list,
                                         std::string eventId, bool atEnd);
  tandrel::async::Future<void> moveToFront(std::string roomId, std::string list,
                                           std::string eventId, std::int64_t position);
  tandrel::async::Future<void> removeFromList(std::string roomId, std::string list,
                                              std::string eventId);
  tandrel::async::Future<std::vector<std::string>> listIds(std::string roomId, std::string list,
                                                           std::size_t offset,
                                                           std::optional<std::size_t> limit);
  // Deletes the list; returns the ids it held.
  tandrel::async::Future<std::vector<std::string>> dropList(std::string roomId, std::string list);
  // Deletes every key of `box` whose first part is the room id.
  tandrel::async::Future<void> deleteRoomRows(Box<JsonMap>& box, const std::string& roomId);

  // The lists the running transaction knows whole; see room_storage.cpp.
  struct FreshLists;

  std::shared_ptr<MatrixSdkDatabase> database_;
  std::shared_ptr<FreshLists> freshLists_;
  std::shared_ptr<Box<JsonMap>> accountDataBox_;
  std::shared_ptr<Box<JsonMap>> roomsBox_;
  std::shared_ptr<Box<JsonMap>> preloadRoomStateBox_;
  std::shared_ptr<Box<JsonMap>> nonPreloadRoomStateBox_;
  std::shared_ptr<Box<JsonMap>> roomMembersBox_;
  std::shared_ptr<Box<JsonMap>> roomAccountDataBox_;
  std::shared_ptr<Box<JsonMap>> presencesBox_;
  std::shared_ptr<Box<std::string>> timelineEventsBox_;
  std::shared_ptr<Box<std::string>> timelinePositionsBox_;
  std::shared_ptr<Box<JsonMap>> timelineEndsBox_;
  std::shared_ptr<Box<JsonMap>> eventsBox_;
  std::shared_ptr<Box<JsonMap>> userProfilesBox_;
  std::shared_ptr<Box<JsonMap>> readReceiptsBox_;
};

}  // namespace matrix
