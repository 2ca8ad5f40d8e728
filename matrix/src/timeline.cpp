// The timeline's window and relation index, kept current from the client's
// streams; paging lives in timeline_paging.cpp.

#include "matrix/src/timeline.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// The one relation type that fetchAggregatedEvents loads from the server; it is also part of the
// key under which a running or finished fetch is remembered.
constexpr const char* kReference = "m.reference";
constexpr std::int64_t kRelationsPageSize = 50;

// Tests the candidate against both ids of the event, so that a local echo and the server's copy of
// the same message count as one entry in the relation index.
bool matchesEither(const Event& candidate, const Event& event) {
  return candidate.matchesEventOrTransactionId(event.eventId) ||
         candidate.matchesEventOrTransactionId(event.transactionId());
}

// Rethrowing is the way to get at the exception behind the pointer. The pointer must not be null;
// the callers here pass std::current_exception() from inside a catch block.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Timeline::Timeline(std::shared_ptr<Room> room, TimelineChunk chunk, Callbacks callbacks)
    : room(std::move(room)), callbacks(std::move(callbacks)), chunk(std::move(chunk)) {
  // The parameters hide the members of the same name and have been moved from by now, so the body
  // must reach them through `this->`.
  auto& client = this->room->client();
  // Deliveries stop with the subscriptions, which end no later than this
  // object, so the callbacks may hold `this`.
  subscriptions_.push_back(client.timelineEventStream.stream().listen(
      [this](const Event& event) { _handleEventUpdate(event, EventUpdateType::timeline); }));
  subscriptions_.push_back(client.historyEventStream.stream().listen(
      [this](const Event& event) { _handleEventUpdate(event, EventUpdateType::history); }));
  subscriptions_.push_back(client.syncStream.stream().listen([this](const SyncUpdate& update) {
    // Only a limited timeline of this very room matters here: it means the server left a gap
    // before the events it sent, so older events in the window no longer join up with them.
    if (!update.rooms || !update.rooms->join) return;
    const auto found = update.rooms->join->find(this->room->id);
    if (found == update.rooms->join->end()) return;
    const auto& timeline = found->second.timeline;
    if (timeline && timeline->limited.value_or(false)) _removeEventsNotInThisSync(update);
  }));
  subscriptions_.push_back(this->room->onSessionKeyReceived.stream().listen(
      [this](const std::string& sessionId) { _sessionKeyReceived(sessionId); }));
  subscriptions_.push_back(client.cancelledSendStream.stream().listen(
      [this](const std::string& eventId) { _cleanUpCancelledEvent(eventId); }));

  for (const auto& event : this->chunk.events) addAggregatedEvent(event);
  // A chunk with a forward token ends before the live end of the room. Stream events must not be
  // added to it, since they would appear next to events they do not follow; _handleEventUpdate
  // returns early for such a window.
  if (!this->chunk.nextBatch.empty()) {
    acceptsLiveEvents = false;
    isFragment = true;
    storeExhausted = true;
  }
}

Timeline::~Timeline() = default;

void Timeline::cancelSubscriptions() {
  for (auto& subscription : subscriptions_) subscription.cancel();
}

void Timeline::updated() const {
  if (callbacks.onUpdate) callbacks.onUpdate();
}
void Timeline::inserted(std::size_t index) const {
  if (callbacks.onInsert) callbacks.onInsert(index);
}
void Timeline::changed(std::size_t index) const {
  if (callbacks.onChange) callbacks.onChange(index);
}
void Timeline::removed(std::size_t index) const {
  if (callbacks.onRemove) callbacks.onRemove(index);
}

// Searches from index 0, the newest end, and returns the first match on either id. A miss is
// reported as events.size(), so callers must compare against the size before they index.
std::size_t Timeline::_findEvent(const std::optional<std::string>& eventId,
                                 const std::optional<std::string>& transactionId) const {
  const auto& events = chunk.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].matchesEventOrTransactionId(eventId) ||
        events[i].matchesEventOrTransactionId(transactionId)) {
      return i;
    }
  }
  return events.size();
}

// Brings one stream event into the window: it replaces the slot that matches by id or is inserted,
// then goes into the relation index, and a redaction is finally applied to its target. Exceptions
// end in the log and do not reach the stream that delivered the event.
void Timeline::_handleEventUpdate(const Event& event, EventUpdateType type) {
  // The client's streams carry the events of all rooms.
  if (event.roomId != room->id) return;
  if (type != EventUpdateType::timeline && type != EventUpdateType::history) return;
  if (!acceptsLiveEvents) {
    // A forwards step may be the one that reaches the live end: what syncs
    // meanwhile joins the window then.
    if (futureRequestRunning && type == EventUpdateType::timeline) {
      liveDuringFutureStep.push_back(event);
    }
    return;
  }
  try {
    auto& events = chunk.events;
    auto slot = _findEvent(event.eventId, event.transactionId());
    if (slot < events.size()) {
      // Read before the slot is overwritten, because the new status is judged against it.
      const auto oldStatus = events[slot].status;
      events[slot] = event;
      // A slot never falls back (synced stays synced, sent never becomes an
      // error), except that a send still running may fail.
      if (latestEventStatus(event.status, oldStatus) == oldStatus &&
          !(event.status == EventStatus::error && oldStatus == EventStatus::sending)) {
        // For example, a slot that is already synced and gets a late "sent" takes the new content
        // but stays synced, while a slot that is still sending and gets an error keeps the error.
        events[slot].status = oldStatus;
      }
      addAggregatedEvent(events[slot]);
      changed(slot);
      // An echo and the server's copy that arrived meanwhile without the
      // transaction id (a history page) are one message: the echo's slot
      // stays, the copy goes.
      for (std::size_t i = events.size(); i-- > 0;) {
        // Walking down from the end means an erase shifts only entries that were already checked.
        if (i == slot || events[i].eventId != events[slot].eventId) continue;
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
        removed(i);
        // Erasing below the slot moves it down by one: with the echo at 2 and the copy at 0, the
        // echo is at 1 afterwards. A copy at 4 would leave it at 2.
        if (i < slot) --slot;
      }
    } else {
      std::size_t index = events.size();
      if (type == EventUpdateType::history) {
        // The window runs from newest to oldest, so an event from history goes to the end, at the
        // index taken before the push.
        events.push_back(event);
      } else {
        // Failed echoes stay on top of what arrives after them.
        const auto firstNotError = std::find_if(events.begin(), events.end(), [](const Event& e) {
          return e.status != EventStatus::error;
        });
        // With statuses error, error, synced the new event lands at index 2; in an empty window,
        // or one of failed echoes only, it lands at the end. The index is computed first because
        // the insert invalidates the iterator.
        index = static_cast<std::size_t>(firstNotError - events.begin());
        events.insert(firstNotError, event);
      }
      inserted(index);
      addAggregatedEvent(events[index]);
    }

    if (event.type == "m.room.redaction") {
      if (const auto target = event.redactedEventId()) {
        // A target outside the window is left alone, as is one the sender's redaction does not
        // count for. The redaction itself keeps its own place in the window either way.
        const auto redacted = _findEvent(*target);
        if (redacted < events.size() &&
            room->redactionCounts(event.senderId, events[redacted].senderId)) {
          // Done while the slot still holds the unredacted event, since its ids are what the index
          // is searched by.
          removeAggregatedEvent(events[redacted]);
          events[redacted].setRedactionEvent(event);
          changed(redacted);
        }
      }
    }
    // Holding back silences only this closing call; the insert, change and remove callbacks above
    // have already been told their indexes.
    if (!holdUpdates) updated();
  } catch (...) {
    Logs::instance().w("Handle event update failed", describe(std::current_exception()));
  }
}

// Files the event under its target's id and then its relation type. Adding it again is harmless:
// an earlier entry with the same event or transaction id is erased first, so an echo followed by
// its synced copy leaves one entry, now at the end of the set.
void Timeline::addAggregatedEvent(const Event& event) {
  const auto type = event.relationshipType();
  const auto target = event.relationshipEventId();
  if (!type || !target) return;
  auto& set = aggregations[*target][*type];
  std::erase_if(set, [&](const Event& candidate) { return matchesEither(candidate, event); });
  set.push_back(event);
}

// Clears both directions: what relates to this event, filed under either of its ids, and the
// event's own entry in the sets of others, so that a redacted reaction no longer counts for its
// message.
void Timeline::removeAggregatedEvent(const Event& event) {
  aggregations.erase(event.eventId);
  if (const auto transactionId = event.transactionId()) aggregations.erase(*transactionId);
  for (auto& [related, byType] : aggregations) {
    for (auto& [type, set] : byType) {
      std::erase_if(set, [&](const Event& candidate) { return matchesEither(candidate, event); });
    }
  }
}

// Shrinks the window to the events this sync brought plus the unsent echoes. If the sync lists no
// events for the room, only the echoes remain.
void Timeline::_removeEventsNotInThisSync(const SyncUpdate& update) {
  std::vector<std::string> kept;
  if (update.rooms && update.rooms->join) {
    const auto found = update.rooms->join->find(room->id);
    if (found != update.rooms->join->end() && found->second.timeline &&
        found->second.timeline->events) {
      for (const auto& event : *found->second.timeline->events) kept.push_back(event.eventId);
    }
  }
  auto& events = chunk.events;
  bool removedAny = false;
  // From the bottom, so that each reported index is valid when it is told.
  for (std::size_t i = events.size(); i-- > 0;) {
    // With indexes 0 to 4 and events 1 and 3 to go, the listener hears 3 and then 1, and can erase
    // each from its own list as told.
    if (std::find(kept.begin(), kept.end(), events[i].eventId) != kept.end()) continue;
    // Unsent echoes are no part of the server's history; the store keeps them.
    if (events[i].status == EventStatus::sending || events[i].status == EventStatus::error) continue;
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
    removed(i);
    removedAny = true;
  }
  // What was dropped is no longer contiguous with the store.
  if (removedAny) updated();
}

void Timeline::_cleanUpCancelledEvent(const std::string& eventId) {
  auto& events = chunk.events;
  const auto slot = _findEvent(eventId);
  if (slot >= events.size()) return;
  // Must come before the erase, because it is handed a reference into the window.
  removeAggregatedEvent(events[slot]);
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(slot));
  removed(slot);
  updated();
}

void Timeline::_sessionKeyReceived(const std::string& sessionId) {
  // Only a weak pointer travels with the task, so waiting work does not keep a discarded timeline
  // alive.
  tandrel::async::spawn(room->client().scope().run(
      [self = weak_from_this(), sessionId]() { return redecryptIn(self, sessionId); }));
}

// Decrypts the window's events that wait for this session. Once locked, `self` holds the timeline
// until the coroutine ends. The events are copied out because the window may change during the
// await.
Future<void> Timeline::redecryptIn(std::weak_ptr<Timeline> weak, std::string sessionId) {
  const auto self = weak.lock();
  if (!self) co_return;
  std::vector<Event> waiting;
  for (const auto& event : self->chunk.events) {
    if (event.type == "m.room.encrypted" &&
        tryGet<std::string>(event.content, "session_id", TryGet::silent) == sessionId) {
      waiting.push_back(event);
    }
  }
  if (waiting.empty()) co_return;
  const auto decrypted = co_await self->room->decryptEvents(std::move(waiting), true);
  // Each in its own slot: an update in place, never a new event.
  bool any = false;
  auto& events = self->chunk.events;
  for (const auto& event : decrypted) {
    if (event.type == "m.room.encrypted") continue;
    const auto slot = self->_findEvent(event.eventId);
    // The slot is looked up again after the await: the event may have left the window or been
    // replaced by a readable version, which must not be overwritten.
    if (slot >= events.size() || events[slot].type != "m.room.encrypted") continue;
    // The status in the window may have advanced since the copy was taken, so it wins over the one
    // the decrypted event carries.
    const auto status = events[slot].status;
    events[slot] = event;
    events[slot].status = status;
    self->addAggregatedEvent(events[slot]);
    self->changed(slot);
    any = true;
  }
  if (any) self->updated();
}

// Starts a key request for each undecrypted event that is marked as requestable and names both its
// session and its sender key. The requests run on their own; nothing here waits for them.
void Timeline::requestKeys() {
  const auto encryption = room->client().encryption();
  if (!encryption) return;
  for (const auto& event : chunk.events) {
    // A missing flag reads as JSON null, which is not equal to true, so such events are skipped.
    if (event.type != "m.room.encrypted" ||
        event.content.value("can_request_session", nlohmann::json()) != true) {
      continue;
    }
    const auto sessionId = tryGet<std::string>(event.content, "session_id", TryGet::silent);
    const auto senderKey = tryGet<std::string>(event.content, "sender_key", TryGet::silent);
    if (sessionId && senderKey) {
      tandrel::async::spawn(encryption->keyManager().maybeAutoRequest(room->id, *sessionId, *senderKey, false));
    }
  }
}

Future<void> Timeline::setReadMarker(std::string eventId, bool isPublic) {
  return room->setReadMarker(eventId, eventId, isPublic);
}

Future<std::optional<Event>> Event::getReplyEvent(std::shared_ptr<Timeline> timeline) const {
  const auto replied = inReplyToEventId();
  // An event that is no reply gives a finished, empty future without touching the timeline.
  if (!replied) return Future<std::optional<Event>>::value(std::nullopt);
  return timeline->getEventById(*replied);
}

Future<std::optional<Event>> Timeline::getEventById(std::string eventId) {
  // Keeps the timeline alive until the lookup is done; the timeline must therefore be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  return room->client().scope().run([self, eventId = std::move(eventId)] {
    return getEventByIdIn(self, eventId);
  });
}

// Looks in the window first, then in the cache, and asks the room last. The arguments are taken by
// value so that they live in the coroutine's frame across the await.
Future<std::optional<Event>> Timeline::getEventByIdIn(std::shared_ptr<Timeline> self,
                                                      std::string eventId) {
  for (const auto& event : self->chunk.events) {
    if (event.eventId == eventId) co_return event;
  }
  if (const auto cached = self->eventCache.find(eventId); cached != self->eventCache.end()) {
    co_return cached->second;
  }
  auto fetched = co_await self->room->getEventById(eventId);
  // Only a found event is cached, so an id that gave nothing is asked for again next time. Two
  // overlapping lookups of one id may both get here; the later result replaces the earlier.
  if (fetched) self->eventCache.insert_or_assign(eventId, *fetched);
  co_return fetched;
}

Future<void> Timeline::fetchAggregatedEvents(std::string eventId) {
  auto self = shared_from_this();
  return room->client().scope().run([self, eventId = std::move(eventId)] {
    return fetchAggregatedEventsIn(self, eventId);
  });
}

// Loads the references to an event once per timeline. Calls that overlap await the same shared
// future, and after a success later calls find it finished and return without a new request.
Future<void> Timeline::fetchAggregatedEventsIn(std::shared_ptr<Timeline> self,
                                               std::string eventId) {
  const auto key = eventId + ":" + kReference;
  auto found = self->fetchedRelations_.find(key);
  if (found == self->fetchedRelations_.end()) {
    // The shared task never fails: a failure forgets the key so that a later
    // call tries again.
    auto task = [](std::shared_ptr<Timeline> self, std::string eventId,
                   std::string key) -> Future<void> {
      // All the coroutine needs comes in as parameters, which are copied into its frame. The
      // lambda object is gone once this statement ends, so captures would dangle.
      try {
        co_await doFetchAggregatedEvents(self, eventId);
      } catch (...) {
        self->fetchedRelations_.erase(key);
      }
    }(self, eventId, key);
    found = self->fetchedRelations_.emplace(key, std::move(task).share()).first;
  }
  // A copy, because the map entry may be erased while this call is waiting, which would leave the
  // iterator invalid.
  const auto shared = found->second;
  co_await shared;
}

// Walks the server's pages and indexes each related event after trying to decrypt it. Listeners
// are told once, after the last page. On a failure the events indexed so far stay, and a repeated
// fetch replaces them instead of doubling them.
Future<void> Timeline::doFetchAggregatedEvents(std::shared_ptr<Timeline> self,
                                               std::string eventId) {
  auto& client = self->room->client();
  try {
    std::optional<std::string> from;
    // The first request has no token, and the loop ends with the page that names no next one. If
    // the server fills its pages, 120 relations take three requests: 50, 50 and 20.
    do {
      const auto page = co_await client.getRelatingEventsWithRelType(
          self->room->id, eventId, kReference, from, kRelationsPageSize);
      for (const auto& related : page.chunk) {
        self->addAggregatedEvent(
            co_await self->room->decryptEvent(Event::fromMatrixEvent(related, self->room)));
      }
      from = page.nextBatch;
    } while (from);
    self->updated();
  } catch (...) {
    Logs::instance().w("Failed to fetch aggregated events for " + eventId,
                       describe(std::current_exception()));
    // Passed on so that the wrapper in fetchAggregatedEventsIn learns of the failure and can
    // forget the key.
    throw;
  }
}

// --- Event: what a timeline shows of it ---

std::vector<Event> Event::aggregatedEvents(const Timeline& timeline,
                                           const std::string& relationType) const {
  // Knows only what the timeline has indexed so far and returns copies, so the result stays valid
  // when the index changes.
  const auto entry = timeline.aggregations.find(eventId);
  if (entry == timeline.aggregations.end()) return {};
  const auto set = entry->second.find(relationType);
  if (set == entry->second.end()) return {};
  return set->second;
}

bool Event::hasAggregatedEvents(const Timeline& timeline, const std::string& relationType) const {
  const auto entry = timeline.aggregations.find(eventId);
  return entry != timeline.aggregations.end() && entry->second.contains(relationType);
}

// Gives the event as it should be shown: itself if it is redacted or has no valid edit, otherwise
// a new event built from its latest edit.
Event Event::getDisplayEvent(const Timeline& timeline) const {
  if (redacted()) return *this;
  if (!hasAggregatedEvents(timeline, "m.replace")) return *this;
  std::vector<Event> edits;
  for (const auto& edit : aggregatedEvents(timeline, "m.replace")) {
    // Only the sender may change what their message says.
    if (edit.senderId == senderId && edit.type == "m.room.message") edits.push_back(edit);
  }
  if (edits.empty()) return *this;
  // Equal times keep their index order, so the later indexed edit wins.
  std::stable_sort(edits.begin(), edits.end(), [](const Event& a, const Event& b) {
    return a.originServerTs < b.originServerTs;
  });
  // The result starts from the edit, not from the original, so it carries the edit's event id and
  // timestamp; only the content is exchanged below. Without an `m.new_content` object the edit's
  // own content is shown.
  auto row = edits.back().toJson();
  if (row.contains("content") && row["content"].is_object()) {
    const auto newContent = row["content"].find("m.new_content");
    if (newContent != row["content"].end() && newContent->is_object()) {
      // Moved out to a local first, because the new content lives inside the very object that the
      // next line overwrites.
      auto replaced = std::move(*newContent);
      row["content"] = std::move(replaced);
    }
  }
  return Event::fromJson(std::move(row), room());
}

// Asks for the session key of a message that could not be decrypted. Refusals arrive through the
// returned future, not as a thrown exception.
Future<void> Event::requestKey() const {
  // The object check has to precede the lookup, since value() throws on JSON that is not an
  // object.
  if (type != "m.room.encrypted" || messageType() != "m.bad.encrypted" || !content.is_object() ||
      content.value("can_request_session", nlohmann::json()) != true) {
    return Future<void>::error(std::make_exception_ptr(BareTextError("Session key not requestable")));
  }
  const auto sessionId = tryGet<std::string>(content, "session_id", TryGet::silent);
  const auto senderKey = tryGet<std::string>(content, "sender_key", TryGet::silent);
  if (!sessionId || !senderKey) {
    return Future<void>::error(
        std::make_exception_ptr(BareTextError("Unknown session_id or sender_key")));
  }
  const auto owner = room();
  // With no room at hand there is nothing to ask through, and the call completes without an error.
  if (!owner) return tandrel::async::readyFuture();
  return owner->requestSessionKey(*sessionId, *senderKey);
}

}  // namespace matrix
