// Timeline paging: older events from the store, then from the server (stored
// through the client's sync processing, or kept in memory for fragments and
// left rooms that are not kept), and newer events for a fragment until it
// reaches the live end.

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Clears a paging guard however its step ends, also when its work is stopped.
// The guard itself is set before the step's work is started: that work may
// not begin at once, and a second call meanwhile must find the guard set.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : flag_(flag) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { flag_ = false; }

 private:
  bool& flag_;
};

}  // namespace

Future<void> Timeline::_loadSenders(std::shared_ptr<Room> room, std::vector<Event> events) {
  auto& storage = room->client().roomStorage();
  std::set<std::string> seen;
  for (const auto& event : events) {
    if (!seen.insert(event.senderId).second) continue;
    if (room->getState("m.room.member", event.senderId)) continue;
    if (auto user = co_await storage.getUser(event.senderId, room)) {
      room->setState(std::make_shared<User>(std::move(*user)));
    }
  }
}

std::size_t Timeline::storedEventCount() const {
  return static_cast<std::size_t>(std::count_if(chunk.events.begin(), chunk.events.end(),
                                                [](const Event& e) { return isSent(e.status); }));
}

bool Timeline::canRequestHistory() const {
  if (room->membership != Membership::join && room->membership != Membership::leave) return false;
  if (chunk.events.empty() || !storeExhausted) return true;
  if (!room->prev_batch || room->prev_batch->empty()) return false;
  return chunk.events.back().type != "m.room.create";
}

Future<void> Timeline::requestHistory() {
  if (historyRequestRunning) return tandrel::async::readyFuture();
  auto& client = room->client();
  const bool inMemoryOnly = room->membership == Membership::leave && !client.includeLeave();
  historyRequestRunning = true;
  return client.scope().run([self = shared_from_this(), inMemoryOnly]() -> Future<void> {
    const RunningFlag running(self->historyRequestRunning);
    co_await requestEventsIn(self, Direction::b, inMemoryOnly);
  });
}

Future<void> Timeline::requestFuture() {
  if (acceptsLiveEvents || futureRequestRunning) return tandrel::async::readyFuture();
  auto& client = room->client();
  futureRequestRunning = true;
  return client.scope().run([self = shared_from_this()]() -> Future<void> {
    const RunningFlag running(self->futureRequestRunning);
    co_await requestEventsIn(self, Direction::f, false);
  });
}

Future<void> Timeline::requestEventsIn(std::shared_ptr<Timeline> self, Direction direction,
                                       bool inMemoryOnly) {
  auto& room = self->room;
  auto& events = self->chunk.events;
  self->updated();
  std::exception_ptr failure;
  try {
    std::vector<Event> page;
    if (!self->isFragment) {
      // The store's timeline list holds no unsent echoes, so the offset
      // counts only the window's sent events; a first page also brings the
      // unsent ones, which the window already shows.
      const auto start = self->storedEventCount();
      page = co_await room->client().roomStorage().getEventList(
          room, {.start = start, .limit = kStorePageSize});
      if (start == 0) std::erase_if(page, [](const Event& e) { return !isSent(e.status); });
    }
    if (!page.empty()) {
      for (const auto& event : page) self->addAggregatedEvent(event);
      co_await _loadSenders(room, page);
      const auto oldLength = events.size();
      events.insert(events.end(), std::make_move_iterator(page.begin()),
                    std::make_move_iterator(page.end()));
      for (auto i = oldLength; i < events.size(); ++i) self->inserted(i);
    } else {
      self->storeExhausted = true;
      Logs::instance().i("No more events found in the store. Request from server...");
      if (self->isFragment || inMemoryOnly) {
        co_await getRoomEventsIn(self, direction);
      } else if (!room->prev_batch || room->prev_batch->empty()) {
        Logs::instance().i("No more events to request from server...");
      } else {
        // Decrypting the paged events joins the client's sync processing
        // with the encryption.
        co_await room->requestHistory({.historyCount = kServerPageSize,
                                       .direction = direction,
                                       .filter = std::nullopt,
                                       .onHistoryReceived = [self] { self->holdUpdates = true; }});
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  self->holdUpdates = false;
  self->updated();
  if (failure) std::rethrow_exception(failure);
}

Future<std::size_t> Timeline::getRoomEvents(Direction direction) {
  return room->client().scope().run(
      [self = shared_from_this(), direction] { return getRoomEventsIn(self, direction); });
}

Future<std::size_t> Timeline::getRoomEventsIn(std::shared_ptr<Timeline> self,
                                              Direction direction) {
  auto& room = self->room;
  auto& client = room->client();
  const bool backwards = direction == Direction::b;
  const auto token = backwards ? self->chunk.prevBatch : self->chunk.nextBatch;
  // Without a token the server would start from the live end and bring
  // events the window already has.
  if (token.empty()) {
    Logs::instance().i("No more events to request from server...");
    co_return 0;
  }
  StateFilter filter;
  filter.lazyLoadMembers = true;
  const auto answer = co_await client.getRoomEvents(
      room->id, direction, record::write<nlohmann::json>(filter).dump(), kServerPageSize, token);
  if (!answer.end) Logs::instance().w("We reached the end of the timeline");

  const std::optional<std::string> newPrev = backwards ? answer.end : answer.start;
  const std::optional<std::string> newNext = backwards ? answer.start : answer.end;
  if ((!answer.state || answer.state->empty()) && answer.end && answer.start != *answer.end &&
      newPrev && newNext) {
    Logs::instance().w(backwards ? "[nav] we can still request history prevBatch: " +
                                       toString(EventUpdateType::history) + " " + *newPrev
                                 : "[nav] we can still request timeline nextBatch: " +
                                       toString(EventUpdateType::timeline) + " " + *newNext);
  }

  std::vector<Event> fresh;
  fresh.reserve(answer.chunk.size());
  for (const auto& event : answer.chunk) fresh.push_back(Event::fromMatrixEvent(event, room));

  bool joinsLiveEnd = false;
  if (!self->acceptsLiveEvents &&
      (answer.start == answer.end || (!backwards && !answer.end))) {
    joinsLiveEnd = true;
    auto sending = co_await client.roomStorage().getEventList(
        room, {.start = 0, .onlySending = true, .limit = std::nullopt});
    fresh.insert(fresh.end(), std::make_move_iterator(sending.begin()),
                 std::make_move_iterator(sending.end()));
  }
  fresh = co_await room->decryptEvents(std::move(fresh), false);

  std::vector<std::string> pollIds;
  for (const auto& event : fresh) {
    if (event.type == "org.matrix.msc3381.poll.start") pollIds.push_back(event.eventId);
  }
  auto& events = self->chunk.events;
  if (backwards) {
    self->chunk.prevBatch = newPrev.value_or("");
    const auto oldLength = events.size();
    for (auto& event : fresh) self->addAggregatedEvent(event);
    events.insert(events.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    for (auto i = oldLength; i < events.size(); ++i) self->inserted(i);
  } else {
    self->chunk.nextBatch = newNext.value_or("");
    std::reverse(fresh.begin(), fresh.end());
    for (auto& event : fresh) self->addAggregatedEvent(event);
    const auto count = fresh.size();
    events.insert(events.begin(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    for (std::size_t i = 0; i < count; ++i) self->inserted(i);
  }

  // What synced during the step follows the page, once: an event the page
  // has already only takes its slot.
  auto synced = std::exchange(self->liveDuringFutureStep, {});
  if (joinsLiveEnd) {
    self->acceptsLiveEvents = true;
    Logs::instance().d("We now allow sync update into the timeline.");
    for (const auto& event : synced) self->_handleEventUpdate(event, EventUpdateType::timeline);
  }

  std::vector<Future<void>> polls;
  for (const auto& eventId : pollIds) polls.push_back(self->fetchAggregatedEvents(eventId));
  co_await tandrel::async::whenAll(std::move(polls));
  self->updated();
  co_return answer.chunk.size();
}

}  // namespace matrix
