#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/timeline_chunk.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/event_update.hpp"

namespace matrix {

class Room;

// The open, ordered view of one room's events that a screen holds while it
// shows the room: a window (newest first) kept current from the client's
// streams, and an index of the events that relate to others (edits,
// reactions, references, thread events).
//
// Build with std::make_shared (Room::getTimeline does): paging keeps the
// timeline alive while it runs. The subscriptions end with the object or
// with cancelSubscriptions.
class Timeline : public std::enable_shared_from_this<Timeline> {
 public:
  // What the owner is told. Each may be empty. Positions are indices of
  // `chunk.events` right after the change.
  struct Callbacks {
    // The window or the relation index changed and must be read again.
    std::function<void()> onUpdate;
    // An event was inserted at this index.
    std::function<void(std::size_t)> onInsert;
    // The event at this index was replaced (its server copy, a new status,
    // a redaction); the slot keeps its identity.
    std::function<void(std::size_t)> onChange;
    // The event at this index was removed.
    std::function<void(std::size_t)> onRemove;
  };

  // Events of one relation type, in the order they were indexed.
  using RelationSet = std::vector<Event>;
  using Aggregations = std::map<std::string, std::map<std::string, RelationSet>>;

  // A chunk with a next batch is a fragment: it is paged in memory only and
  // takes no live events until forward paging reaches the live end.
  Timeline(std::shared_ptr<Room> room, TimelineChunk chunk, Callbacks callbacks = {});
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  const std::shared_ptr<Room> room;
  Aggregations aggregations;
  Callbacks callbacks;
  bool historyRequestRunning = false;
  bool futureRequestRunning = false;
  bool acceptsLiveEvents = true;
  bool isFragment = false;
  TimelineChunk chunk;
  // While true, merged history events do not call onUpdate (a stored history
  // page is arriving; its step calls onUpdate once at its end).
  bool holdUpdates = false;
  // The store holds nothing older than the window.
  bool storeExhausted = false;
  // Live events that arrived during a fragment's forwards step, in order.
  std::vector<Event> liveDuringFutureStep;

  // Events fetched by getEventById from outside the window; kept as fetched
  // for the timeline's life (later edits and redactions do not reach them).
  std::map<std::string, Event> eventCache;

  const std::vector<Event>& events() const { return chunk.events; }

  // The window first, then eventCache, then Room::getEventById. An event the
  // server does not know is not cached, so a later call asks again.
  tandrel::async::Future<std::optional<Event>> getEventById(std::string eventId);

  // The room's fully-read marker and the private receipt (and the public
  // one when `isPublic`) at this event.
  tandrel::async::Future<void> setReadMarker(std::string eventId, bool isPublic);

  void cancelSubscriptions();

  // The relation index.
  void addAggregatedEvent(const Event& event);
  void removeAggregatedEvent(const Event& event);
  // Loads every event that refers to `eventId` with rel_type "m.reference"
  // into the index, once per event; concurrent calls share one fetch. A
  // failed fetch is logged and forgotten, so a later call tries again.
  tandrel::async::Future<void> fetchAggregatedEvents(std::string eventId);

  // Asks for the Megolm sessions of the window's undecryptable events.
  void requestKeys();

  // --- Paging (timeline_paging.cpp) ---
  // Page sizes.
  static constexpr std::size_t kStorePageSize = 100;
  static constexpr std::int64_t kServerPageSize = 100;

  // One backwards step: the store first, then the server. Does nothing
  // while another backwards step runs.
  tandrel::async::Future<void> requestHistory();
  // One forwards step of a fragment; does nothing once live events are
  // accepted or while another forwards step runs.
  tandrel::async::Future<void> requestFuture();
  bool canRequestHistory() const;
  // One in-memory step from the window's own token; the number of events
  // the server returned. Nothing is stored.
  tandrel::async::Future<std::size_t> getRoomEvents(Direction direction);

  // Puts the stored member event of each of these senders that the room's
  // state lacks into the state, so the events show their senders' names.
  static tandrel::async::Future<void> _loadSenders(std::shared_ptr<Room> room,
                                                   std::vector<Event> events);
  // Merges one event from the streams (timeline or history update).
  void _handleEventUpdate(const Event& event, EventUpdateType type);
  // The index of the event whose id or transaction id is one of these, else
  // the window's length.
  std::size_t _findEvent(const std::optional<std::string>& eventId,
                         const std::optional<std::string>& transactionId = std::nullopt) const;
  void _removeEventsNotInThisSync(const SyncUpdate& update);
  void _cleanUpCancelledEvent(const std::string& eventId);
  void _sessionKeyReceived(const std::string& sessionId);

 private:
  static tandrel::async::Future<void> redecryptIn(std::weak_ptr<Timeline> self, std::string sessionId);
  static tandrel::async::Future<void> requestEventsIn(std::shared_ptr<Timeline> self,
                                                      Direction direction, bool inMemoryOnly);
  static tandrel::async::Future<std::size_t> getRoomEventsIn(std::shared_ptr<Timeline> self,
                                                             Direction direction);
  static tandrel::async::Future<std::optional<Event>> getEventByIdIn(
      std::shared_ptr<Timeline> self, std::string eventId);
  static tandrel::async::Future<void> fetchAggregatedEventsIn(std::shared_ptr<Timeline> self,
                                                              std::string eventId);
  static tandrel::async::Future<void> doFetchAggregatedEvents(std::shared_ptr<Timeline> self,
                                                              std::string eventId);
  // The number of window events that sit in the store's timeline list, which
  // leaves out echoes that were not sent: the offset of the next stored page.
  std::size_t storedEventCount() const;
  void updated() const;
  void inserted(std::size_t index) const;
  void changed(std::size_t index) const;
  void removed(std::size_t index) const;

  std::map<std::string, tandrel::async::SharedFuture<void>> fetchedRelations_;
  std::vector<tandrel::async::StreamSubscription> subscriptions_;
};

}  // namespace matrix
