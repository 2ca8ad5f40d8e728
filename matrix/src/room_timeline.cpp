// Room: opening a timeline and one stored step of server history.

#include <memory>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Limit for the events timelineIn reads from the store, counted from index 0, when the room is not
// a left one.
constexpr std::size_t kOpeningEvents = 30;

// Lets timelineIn skip the server request when the wanted event is already among the stored ones.
// An empty chunk, which is what a left room starts with, gives false, so its context is fetched.
bool hasEvent(const TimelineChunk& chunk, const std::string& eventId) {
  for (const auto& event : chunk.events) {
    if (event.eventId == eventId) return true;
  }
  return false;
}

// Takes room and options by value, so the coroutine frame owns them across each suspension.
Future<std::shared_ptr<Timeline>> timelineIn(std::shared_ptr<Room> room,
                                             Room::GetTimelineOptions options) {
  auto& client = room->client();
  co_await room->postLoad();
  TimelineChunk chunk;
  // A left room gets no stored events here, just its page token, or an empty one if it has none.
  if (room->membership != Membership::leave) {
    chunk.events =
        co_await client.roomStorage().getEventList(room, {.start = 0, .limit = kOpeningEvents});
  } else {
    chunk.prevBatch = room->prev_batch.value_or("");
  }
  const auto& contextId = options.eventContextId;
  // The fetched context replaces the whole chunk, stored events and token included; the two are
  // not merged.
  if (contextId && !hasEvent(chunk, *contextId)) {
    chunk = co_await room->getEventContext(*contextId);
  }
  auto timeline = std::make_shared<Timeline>(room, std::move(chunk), std::move(options.callbacks));
  if (!contextId) co_await Timeline::_loadSenders(room, timeline->chunk.events);
  // Again for those whose session may have arrived since they were stored.
  timeline->chunk.events = co_await room->decryptEvents(std::move(timeline->chunk.events), !contextId);
  // The poll fetches are gathered first and awaited together, so the timeline is returned after
  // they have all finished.
  if (contextId) {
    std::vector<Future<void>> polls;
    for (const auto& event : timeline->chunk.events) {
      if (event.type == "org.matrix.msc3381.poll.start") {
        polls.push_back(timeline->fetchAggregatedEvents(event.eventId));
      }
    }
    co_await tandrel::async::whenAll(std::move(polls));
  }
  co_return timeline;
}

// Asks the server for one page and feeds it through handleSync as if it were a small sync of this
// one room. The result is the size of the server's page, so a page dropped as overtaken still
// reports its events.
Future<std::size_t> requestHistoryIn(std::shared_ptr<Room> room,
                                     Room::RequestHistoryOptions options) {
  auto& client = room->client();
  auto filter = options.filter.value_or(StateFilter{});
  if (!filter.lazyLoadMembers) filter.lazyLoadMembers = true;
  // An empty token would ask the server for the newest events again.
  if (!room->prev_batch || room->prev_batch->empty()) {
    throw BareTextError("Tried to request history without a prev_batch token");
  }
  const auto direction = options.direction;
  // A copy, taken before the request suspends: the transaction compares it with the token the room
  // holds by then.
  const auto from = *room->prev_batch;
  auto answer = std::make_shared<GetRoomEventsResponse>(co_await client.getRoomEvents(
      room->id, direction, record::write<nlohmann::json>(filter).dump(), options.historyCount,
      from));
  if (options.onHistoryReceived) options.onHistoryReceived();

  // Counted now, because the transaction moves the chunk out of the answer.
  const auto count = answer->chunk.size();
  co_await client.database()->transaction([room, answer, direction, from]() -> Future<void> {
    auto& client = room->client();
    // A limited sync moved the gap meanwhile: this page belongs behind
    // events the room no longer joins to, and its token is stale.
    if (room->prev_batch != from) {
      Logs::instance().i("Dropped a history page that a newer sync overtook");
      co_return;
    }
    const bool joined = room->membership == Membership::join;
    // The room's next page token, shown once the page is committed.
    RoomEdit nextPage;
    // The token moves only for a backward page of a room that is not left. The store gets it
    // inside this transaction, the room in memory through nextPage after the commit.
    if (room->membership != Membership::leave && direction == Direction::b) {
      nextPage = [end = answer->end](RoomInfo& info) { info.prevBatch = end; };
      co_await client.roomStorage().setRoomPrevBatch(answer->end, room->id, client);
    }
    // The last page (no "end") is applied like any other: only the token
    // says that nothing older is left.
    if (answer->chunk.empty()) {
      // An empty page makes no sync update that could carry nextPage, so it is registered
      // directly.
      if (nextPage) room->updateInfoAfterCommit(std::move(nextPage));
      co_return;
    }
    TimelineUpdate timeline;
    timeline.limited = false;
    timeline.prevBatch = direction == Direction::b ? answer->end : std::optional(answer->start);
    auto& events = timeline.events.emplace(std::move(answer->chunk));
    // A forward page is turned round: e1, e2, e3 is handed on as e3, e2, e1.
    if (direction == Direction::f) std::reverse(events.begin(), events.end());
    SyncUpdate update;
    update.nextBatch = "";
    auto& rooms = update.rooms.emplace();
    if (joined) {
      JoinedRoomUpdate roomUpdate;
      roomUpdate.state = answer->state;
      roomUpdate.timeline = std::move(timeline);
      rooms.join.emplace().emplace(room->id, std::move(roomUpdate));
    } else {
      LeftRoomUpdate roomUpdate;
      roomUpdate.state = answer->state;
      roomUpdate.timeline = std::move(timeline);
      rooms.leave.emplace().emplace(room->id, std::move(roomUpdate));
    }
    LocalRoomEdits edits;
    // roomMapStep runs this edit on the staged copy, so the new token appears together with the
    // page's events.
    if (nextPage) edits.emplace(room->id, std::move(nextPage));
    co_await client.handleSync(std::move(update), direction, std::move(edits));
  });
  co_return count;
}

}  // namespace

// The closure holds a shared pointer to the room, which keeps it alive until the work in the
// client's scope has started with its own copy.
Future<std::shared_ptr<Timeline>> Room::getTimeline(GetTimelineOptions options) {
  return client().scope().run([room = shared_from_this(), options = std::move(options)]() mutable {
    return timelineIn(room, std::move(options));
  });
}

Future<std::size_t> Room::requestHistory(RequestHistoryOptions options) {
  return client().scope().run([room = shared_from_this(), options = std::move(options)]() mutable {
    return requestHistoryIn(room, std::move(options));
  });
}

Future<void> Room::requestSessionKey(std::string sessionId, std::string senderKey) {
  const auto encryption = client().encryption();
  // Without encryption there is nobody to ask.
  if (!encryption) return tandrel::async::readyFuture();
  return client().scope().run([encryption, room = shared_from_this(), sessionId = std::move(sessionId),
                               senderKey = std::move(senderKey)]() -> Future<void> {
    co_await encryption->keyManager().request(room->id, sessionId, senderKey, false);
  });
}

}  // namespace matrix
