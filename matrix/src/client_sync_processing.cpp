// Sync processing: one answer applied in the fixed order (rooms, presence,
// account data, device lists, key counts, sort, syncStream), each step a
// function over one context. The caller's store transaction holds it all.

#include <glib.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/room_push_rules.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/run_in_root.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

constexpr const char* kRefreshingLastEventType = "com.corvane.refreshing_last_event";
constexpr std::int64_t kDefaultRedactLevel = 50;

using EventList = std::vector<std::shared_ptr<StrippedStateEvent>>;

struct SyncContext {
  std::shared_ptr<Client> client;
  // Read-only while the answer is processed; handed to syncStream at the
  // end, or freed on a worker when nobody listens.
  std::shared_ptr<SyncUpdate> update;
  EventUpdateType timelineType;  // history when processed backwards
};

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      tandrel::async::Clock::current()->now());
}

const char* typeName(EventUpdateType type) {
  static constexpr const char* names[] = {"timeline", "state", "history", "inviteState",
                                          "decryptedTimelineQueue"};
  return names[static_cast<int>(type)];
}

// Call events: a prefix match where the dots match any character.
bool isCallEvent(const std::string& type) {
  static GRegex* const pattern = g_regex_new(
      "m.call.|org.matrix.call.|org.matrix.msc3401.call.|com.corvane.call.|m.room.redaction",
      G_REGEX_ANCHORED, GRegexMatchFlags(0), nullptr);
  return g_regex_match(pattern, type.c_str(), GRegexMatchFlags(0), nullptr);
}

// A redaction counts only from the sender of the redacted event or from a
// member whose power level reaches "redact".
bool mayRedact(const Room& room, const std::string& redacter, const Event& redacted) {
  if (redacter == redacted.senderId) return true;
  std::int64_t needed = kDefaultRedactLevel;
  if (const auto levels = room.getState("m.room.power_levels"); levels && levels->content.is_object()) {
    if (const auto found = levels->content.find("redact");
        found != levels->content.end() && found->is_number_integer()) {
      needed = found->get<std::int64_t>();
    }
  }
  return room.getPowerLevelByUserId(redacter) >= needed;
}

EventList roomEvents(const std::vector<MatrixEvent>& events, const std::shared_ptr<Room>& room) {
  EventList list;
  list.reserve(events.size());
  for (const auto& event : events) {
    list.push_back(std::make_shared<Event>(Event::fromMatrixEvent(event, room)));
  }
  return list;
}

Future<void> applyLastEventRules(std::shared_ptr<Client> client, std::shared_ptr<Room> room,
                                 std::shared_ptr<Event> event) {
  auto& last = room->lastEvent;
  const bool isRedaction = event->type == "m.room.redaction";
  const auto redacted = isRedaction ? event->redactedEventId() : std::nullopt;

  if (isRedaction && last && redacted == last->eventId && mayRedact(*room, event->senderId, *last)) {
    last->setRedactionEvent(*event);
    co_return;
  }
  if (isRedaction && last && last->relationshipType() == "m.replace" &&
      redacted == last->relationshipEventId()) {
    auto edited = co_await client->roomStorage().getEventById(*redacted, room);
    if (!edited) edited = *last;
    if (mayRedact(*room, event->senderId, *edited)) {
      edited->setRedactionEvent(*event);
      room->lastEvent = std::move(*edited);
      co_return;
    }
  }
  if (event->relationshipType() == "m.replace") {
    // Only the original sender's edit may change what the preview shows.
    if (!last || last->senderId != event->senderId) co_return;
    const auto target = event->relationshipEventId();
    if (target == last->eventId ||
        (last->relationshipType() == "m.replace" && last->relationshipEventId() == target)) {
      room->lastEvent = *event;
    }
    co_return;
  }
  if (client->isRoomPreviewLastEvent(event->type) &&
      !Client::_shouldKeepCallRejectLastEvent(*event, last)) {
    room->lastEvent = *event;
  }
}

Future<void> updateRoomByEvent(std::shared_ptr<Client> client, std::shared_ptr<Room> room,
                               std::shared_ptr<StrippedStateEvent> event, EventUpdateType type) {
  switch (type) {
    case EventUpdateType::history:
      co_return;
    case EventUpdateType::inviteState:
      room->setState(std::move(event));
      break;
    case EventUpdateType::decryptedTimelineQueue:
      break;
    case EventUpdateType::timeline:
    case EventUpdateType::state: {
      auto full = std::dynamic_pointer_cast<Event>(event);
      if (!full) {
        const auto* matrixEvent = dynamic_cast<const MatrixEvent*>(event.get());
        if (!matrixEvent) {
          Logs::instance().wtf(std::string("Passed in a StrippedStateEvent with EventUpdateType.") +
                               typeName(type) +
                               " to _updateRoomsByEventUpdate(). This should never happen!");
          co_return;
        }
        full = std::make_shared<Event>(Event::fromMatrixEvent(*matrixEvent, room));
      }
      if (full->stateKey) {
        const bool isMember = full->type == "m.room.member";
        if (!room->partial || client->isImportantStateEvent(full->type) ||
            (isMember && room->getState("m.room.member", *full->stateKey))) {
          room->setState(full);
        }
        // The tracked-user cache of the device keys joins here.
      }
      if (type == EventUpdateType::timeline) co_await applyLastEventRules(client, room, full);
      break;
    }
  }
  room->onUpdate.add(room->id);
}

// Adds the event to a remembering stream. While nobody listens the stream
// only keeps its last value, so the event is noted and `flush` copies the
// last one noted once, instead of one copy per event.
class Announcer {
 public:
  explicit Announcer(tandrel::async::CachedStreamController<Event>& stream) : stream_(stream) {}
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  // A failing room keeps what the events before the failure set.
  ~Announcer() { flush(); }
  void add(const std::shared_ptr<Event>& event) {
    if (stream_.hasListener() || stream_.isClosed()) {
      noted_.reset();
      stream_.add(*event);
    } else {
      noted_ = event;
    }
  }
  void flush() {
    if (noted_) stream_.remember(*std::exchange(noted_, nullptr));
  }

 private:
  tandrel::async::CachedStreamController<Event>& stream_;
  std::shared_ptr<Event> noted_;
};

// The member events of one room this answer has stored so far, by user. A
// message whose sender the room's state lacks takes its member from here
// rather than from the store, which would decode the row just written.
using StoredMembers = std::unordered_map<std::string, std::shared_ptr<Event>>;

Future<void> handleRoomEvents(SyncContext context, std::shared_ptr<Room> room, EventList events,
                              EventUpdateType type, bool store, StoredMembers& members) {
  auto& client = *context.client;
  auto& storage = client.roomStorage();
  const bool afterFirstSync = client.prevBatch.has_value();
  std::vector<BasicEventWithSender> callEvents;
  Announcer timeline(client.timelineEventStream);
  Announcer history(client.historyEventStream);

  if (store && (type == EventUpdateType::timeline || type == EventUpdateType::history)) {
    // Each stored event is first looked up: one statement for the room
    // instead of one per event.
    std::vector<std::string> eventIds;
    for (const auto& event : events) {
      if (const auto* full = dynamic_cast<const MatrixEvent*>(event.get())) {
        eventIds.push_back(full->eventId);
      }
    }
    co_await storage.preloadEvents(room->id, std::move(eventIds));
  }

  for (auto& event : events) {
    if (event->type == "m.room.encryption") {
      if (const auto current = room->encryptionAlgorithm();
          current &&
          tryGet<std::string>(event->content, "algorithm", TryGet::silent).value_or("") !=
              *current) {
        Logs::instance().wtf(
            "Received an `m.room.encryption` event in a room, where encryption is already "
            "enabled! This event must be ignored as it could be an attack!",
            nlohmann::json{{"type", event->type}, {"content", event->content}}.dump());
        continue;
      }
      Logs::instance().i("End to end encryption enabled in " + room->id);
      // Resetting the tracked-user cache of the device keys joins here.
    }
    // Decrypting "m.room.encrypted" joins here with the encryption.

    const auto full = std::dynamic_pointer_cast<Event>(event);
    if (event->type == "m.room.member" && event->stateKey) {
      co_await storage.markUserProfileAsOutdated(*event->stateKey);
      client.memberChangeStream.add(*event->stateKey);
    }
    if (full && full->type == "m.room.message" && !room->directChatMatrixID() &&
        !room->getState("m.room.member", full->senderId)) {
      if (const auto stored = members.find(full->senderId); stored != members.end()) {
        room->setState(std::make_shared<User>(stored->second->asUser()));
      } else if (auto user = co_await storage.getUser(full->senderId, room)) {
        room->setState(std::make_shared<User>(std::move(*user)));
      }
    }

    co_await client._updateRoomsByEventUpdate(room, event, type);
    if (store) co_await storage.storeEventUpdate(room->id, event, type, client);
    // Its row is this very event: a synced event's state row is always written.
    if (store && full && full->type == "m.room.member" && full->stateKey &&
        full->status == EventStatus::synced &&
        (type == EventUpdateType::timeline || type == EventUpdateType::state)) {
      members.insert_or_assign(*full->stateKey, full);
    }
    // The encryption's handleEventUpdate joins here.
    client.eventUpdateStream.add(EventUpdate{type});

    if (full && type == EventUpdateType::timeline) {
      timeline.add(full);
      if (afterFirstSync && full->senderId != client.userID && room->notificationCount > 0 &&
          client.pushruleEvaluator().match(full->toJson(), RoomPushRules(*room)).notify) {
        client.notificationEventStream.add(*full);
      }
    } else if (full && type == EventUpdateType::history) {
      history.add(full);
    }
    if (afterFirstSync && type == EventUpdateType::inviteState && event->type == "m.room.member" &&
        client.userID && event->stateKey == client.userID) {
      client.notificationEventStream.add(Event(event->content, event->type, "invite_for_" + room->id,
                                               event->senderId, now(), room,
                                               Event::Fields{.stateKey = client.userID}));
    }
    if (afterFirstSync && full &&
        (type == EventUpdateType::timeline || type == EventUpdateType::decryptedTimelineQueue) &&
        isCallEvent(full->type)) {
      callEvents.push_back(*full);
    }
  }
  timeline.flush();
  history.flush();
  if (!callEvents.empty()) client.callEventsStream.add(std::move(callEvents));
}

Future<void> handleEphemerals(SyncContext context, std::shared_ptr<Room> room,
                              std::vector<BasicEvent> events) {
  std::vector<ReceiptEventContent> receipts;
  for (auto& event : events) {
    if (event.type == "m.receipt") receipts.push_back(ReceiptEventContent::fromJson(event.content));
    room->setEphemeral(std::move(event));
  }
  if (receipts.empty()) co_return;
  auto state = room->receiptState;
  for (auto& receipt : receipts) co_await state.update(std::move(receipt), room);
  co_await context.client->roomStorage().storeLatestReceiptState(room->id, state);
  room->receiptState = std::move(state);
}

// The placeholder shows while the real last event is fetched.
void setRefreshingPlaceholder(Client& client, const std::shared_ptr<Room>& room,
                              const JoinedRoomUpdate& update) {
  Timestamp time = now();
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    time = update.timeline->events->front().originServerTs;
  }
  room->lastEvent = Event(nlohmann::json{{"body", "Refreshing last event..."}},
                          kRefreshingLastEventType, client.generateUniqueTransactionId(),
                          client.userID.value_or(""), time, room);
  runInRoot([room] { return room->refreshLastEvent(); });
}

Future<void> handleJoinedRoom(SyncContext context, std::shared_ptr<Room> room,
                              const JoinedRoomUpdate& update) {
  auto& client = *context.client;
  StoredMembers members;
  const bool limited = update.timeline && update.timeline->limited.value_or(false);
  if (limited) {
    co_await client.roomStorage().deleteTimelineForRoom(room->id);
    room->lastEvent.reset();
  }
  if (update.state && !update.state->empty()) {
    auto state = roomEvents(*update.state, room);
    if (context.timelineType == EventUpdateType::history) {
      co_await room->postLoad();
      std::erase_if(state, [&](const auto& event) {
        const auto held = std::dynamic_pointer_cast<MatrixEvent>(
            room->getState(event->type, event->stateKey.value_or("")));
        if (!held) return false;
        return held->originServerTs > static_cast<const MatrixEvent&>(*event).originServerTs;
      });
    }
    co_await handleRoomEvents(context, room, std::move(state), EventUpdateType::state, true,
                              members);
  }
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    co_await handleRoomEvents(context, room, roomEvents(*update.timeline->events, room),
                              context.timelineType, true, members);
  }
  if (update.ephemeral && !update.ephemeral->empty()) {
    co_await handleEphemerals(context, room, *update.ephemeral);
  }
  if (update.accountData) {
    for (const auto& event : *update.accountData) {
      co_await client.roomStorage().storeRoomAccountData(room->id, event);
      room->roomAccountData.insert_or_assign(event.type, event);
    }
  }
  if ((room->lastEvent && room->lastEvent->type == kRefreshingLastEventType) ||
      (limited && !room->lastEvent)) {
    setRefreshingPlaceholder(client, room, update);
  }
}

Future<void> handleLeftRoom(SyncContext context, std::shared_ptr<Room> room,
                            const LeftRoomUpdate& update) {
  auto& client = *context.client;
  const bool keep = client.includeLeave();
  StoredMembers members;
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    co_await handleRoomEvents(context, room, roomEvents(*update.timeline->events, room),
                              context.timelineType, keep, members);
  }
  if (update.accountData) {
    for (const auto& event : *update.accountData) {
      if (keep) co_await client.roomStorage().storeRoomAccountData(room->id, event);
      room->roomAccountData.insert_or_assign(event.type, event);
    }
  }
  if (update.state && !update.state->empty()) {
    co_await handleRoomEvents(context, room, roomEvents(*update.state, room),
                              EventUpdateType::state, keep, members);
  }
}

Future<void> handleInvitedRoom(SyncContext context, std::shared_ptr<Room> room,
                               const InvitedRoomUpdate& update) {
  if (!update.inviteState || update.inviteState->empty()) co_return;
  EventList events;
  for (const auto& event : *update.inviteState) {
    events.push_back(std::make_shared<StrippedStateEvent>(*event));
  }
  StoredMembers members;
  co_await handleRoomEvents(context, room, std::move(events), EventUpdateType::inviteState, true,
                            members);
}

template <class Update>
Future<void> handleRoomMap(SyncContext context, const std::map<std::string, Update>& rooms) {
  auto& client = *context.client;
  std::size_t position = 0;
  for (const auto& [roomId, update] : rooms) {
    ++position;
    client.syncStatusStream.add(SyncStatusUpdate{
        SyncStatus::processing, std::nullopt,
        static_cast<double>(position) / static_cast<double>(rooms.size())});
    const bool wasListed = client.getRoomById(roomId) != nullptr;
    auto room = client._updateRoomsByRoomUpdate(roomId, update);

    if constexpr (std::is_same_v<Update, JoinedRoomUpdate>) {
      co_await handleJoinedRoom(context, room, update);
    } else if constexpr (std::is_same_v<Update, LeftRoomUpdate>) {
      co_await handleLeftRoom(context, room, update);
      if (!wasListed && !client.getRoomById(roomId)) {
        Logs::instance().d("Skip store LeftRoomUpdate for unknown room " + roomId);
        continue;
      }
    } else {
      co_await handleInvitedRoom(context, room, update);
    }
    co_await client.roomStorage().storeRoomUpdate(roomId, update, room->lastEvent, client);
  }
}

Future<void> handlePresences(SyncContext context) {
  auto& client = *context.client;
  for (const auto& presence : *context.update->presence) {
    const auto& content = presence.presence;
    auto cached = CachedPresence::make(content.presence, content.lastActiveAgo, content.statusMsg,
                                       content.currentlyActive, presence.senderId);
    client.presences.insert_or_assign(presence.senderId, cached);
    client.presenceStream.add(presence);
    client.presenceChangeStream.add(cached);
    co_await client.roomStorage().storePresence(presence.senderId, std::move(cached));
  }
}

Future<void> handleAccountData(SyncContext context, std::optional<nlohmann::json>& pushRules) {
  auto& client = *context.client;
  for (const auto& event : *context.update->accountData) {
    co_await client.roomStorage().storeAccountData(event.type, event.content);
    client.accountData.insert_or_assign(event.type, event);
    client.accountDataStream.add(event);
    if (event.type == "m.push_rules") pushRules = event.content;
  }
}

Future<void> processSync(SyncContext context) {
  auto& client = *context.client;
  const auto& update = *context.update;
  // The to-device step of the encryption joins here.
  if (update.rooms) {
    if (update.rooms->join) co_await handleRoomMap(context, *update.rooms->join);
    if (update.rooms->leave) co_await handleRoomMap(context, *update.rooms->leave);
    if (update.rooms->invite) co_await handleRoomMap(context, *update.rooms->invite);
  }
  if (update.presence) co_await handlePresences(context);
  if (update.accountData) {
    std::optional<nlohmann::json> pushRules;
    co_await handleAccountData(context, pushRules);
    if (pushRules) client.rebuildPushruleEvaluator(*pushRules);
  }
  // The device-list step and the one-time-key upkeep join here with the
  // encryption.
  client._sortRooms();
  // The last step: the answer is moved, not copied, into the stream. An
  // answer nobody receives is freed on a worker: a large one is tens of
  // thousands of small blocks, allocated by the worker that read it.
  if (client.syncStream.hasListener() || client.syncStream.isClosed()) {
    client.syncStream.add(std::move(*context.update));
    co_return;
  }
  tandrel::async::spawn(tandrel::async::runInBackground(
      [update = std::move(context.update)]() mutable { update.reset(); }));
}

// The order of the room list, fixed once per sort so that a room whose time
// is "now" cannot compare differently within one sort.
struct SortKey {
  bool invite;
  bool favourite;
  bool lowPriority;
  std::int64_t time;
};

// `now` is read once per sort: an invitation without a last event counts as
// received now, and one sort must see one "now".
SortKey sortKey(const Room& room, Timestamp now) {
  const bool invite = room.membership == Membership::invite;
  const auto time = invite && !room.lastEvent ? now : room.latestEventReceivedTime();
  return {invite, room.isFavourite(), room.isLowPriority(), time.time_since_epoch().count()};
}

int compare(const SortKey& a, const SortKey& b) {
  if (a.invite != b.invite) return a.invite ? -1 : 1;
  if (a.favourite != b.favourite) return a.favourite ? -1 : 1;
  if (a.lowPriority != b.lowPriority) return a.lowPriority ? 1 : -1;
  if (a.time == b.time) return 0;
  return a.time > b.time ? -1 : 1;
}

}  // namespace

Future<void> Client::handleSync(SyncUpdate update, std::optional<Direction> direction) {
  if (!update.deviceOneTimeKeysCount) {
    // The Olm account's maximum replaces this once the encryption exists.
    update.deviceOneTimeKeysCount = std::map<std::string, std::int64_t>{{"signed_curve25519", 100}};
  }
  return _handleSync(std::move(update), direction);
}

Future<void> Client::_handleSync(SyncUpdate update, std::optional<Direction> direction) {
  SyncContext context{shared_from_this(), std::make_shared<SyncUpdate>(std::move(update)),
                      direction == Direction::b ? EventUpdateType::history
                                                : EventUpdateType::timeline};
  // Runs in the caller's zone: that is where its store transaction is.
  return processSync(std::move(context));
}

const PushruleEvaluator& Client::pushruleEvaluator() const {
  static const PushruleEvaluator empty = PushruleEvaluator::fromRuleset(PushRuleSet{});
  return pushruleEvaluator_ ? *pushruleEvaluator_ : empty;
}

void Client::_setPushruleEvaluator(PushruleEvaluator evaluator) {
  pushruleEvaluator_ = std::move(evaluator);
}

void Client::rebuildPushruleEvaluator(const nlohmann::json& pushRulesContent) {
  const auto global = pushRulesContent.is_object() ? pushRulesContent.find("global")
                                                   : nlohmann::json::const_iterator();
  const bool usable = pushRulesContent.is_object() && global != pushRulesContent.end() &&
                      global->is_object();
  _setPushruleEvaluator(PushruleEvaluator::fromRuleset(
      TryGetPushRule::tryFromJson(usable ? *global : nlohmann::json::object())));
}

std::shared_ptr<Room> Client::_updateRoomsByRoomUpdate(const std::string& roomId,
                                                       const SyncRoomUpdate& update) {
  const auto* joined = dynamic_cast<const JoinedRoomUpdate*>(&update);
  const auto* left = dynamic_cast<const LeftRoomUpdate*>(&update);
  const auto* invited = dynamic_cast<const InvitedRoomUpdate*>(&update);
  const auto listed = std::find_if(rooms.begin(), rooms.end(),
                                   [&](const auto& room) { return room->id == roomId; });

  if (listed == rooms.end()) {
    Room::Fields fields;
    if (joined) {
      fields.membership = Membership::join;
      if (joined->timeline) fields.prevBatch = joined->timeline->prevBatch;
      if (const auto& counts = joined->unreadNotifications) {
        fields.highlightCount = counts->highlightCount.value_or(0);
        fields.notificationCount = counts->notificationCount.value_or(0);
      }
      fields.summary = joined->summary;
    } else if (left) {
      fields.membership = Membership::leave;
      if (left->timeline) fields.prevBatch = left->timeline->prevBatch;
    } else if (invited) {
      fields.membership = Membership::invite;
    } else {
      throw std::invalid_argument("A knocked room is not kept in the room list");
    }
    auto room = std::make_shared<Room>(roomId, *this, std::move(fields));
    if (invited) {
      rooms.insert(rooms.begin(), room);
    } else if (joined || includeLeave()) {
      rooms.push_back(room);
    }
    return room;
  }

  auto room = *listed;
  if (invited) {
    room->membership = Membership::invite;
  } else if (left) {
    if (includeLeave()) {
      room->membership = Membership::leave;
    } else {
      rooms.erase(listed);
    }
  } else if (joined) {
    const auto& counts = joined->unreadNotifications;
    const auto notifications = counts ? counts->notificationCount.value_or(0) : 0;
    const auto highlights = counts ? counts->highlightCount.value_or(0) : 0;
    if (room->membership == Membership::join && room->notificationCount == notifications &&
        room->highlightCount == highlights && !joined->summary &&
        (!joined->timeline || !joined->timeline->prevBatch)) {
      return room;
    }
    if (room->membership == Membership::invite ||
        (joined->timeline && joined->timeline->limited.value_or(false))) {
      room->prev_batch = joined->timeline ? joined->timeline->prevBatch : std::nullopt;
    }
    room->membership = Membership::join;
    if (counts) {
      room->notificationCount = notifications;
      room->highlightCount = highlights;
    }
    if (joined->summary) {
      auto merged = record::write<nlohmann::json>(room->summary);
      const auto changed = record::write<nlohmann::json>(*joined->summary);
      for (const auto& [key, value] : changed.items()) merged[key] = value;
      room->summary = record::read<RoomSummary>(merged);
    }
    room->onUpdate.add(room->id);
  }
  return room;
}

Future<void> Client::_updateRoomsByEventUpdate(std::shared_ptr<Room> room,
                                               std::shared_ptr<StrippedStateEvent> event,
                                               EventUpdateType type) {
  return updateRoomByEvent(shared_from_this(), std::move(room), std::move(event), type);
}

bool Client::_shouldKeepCallRejectLastEvent(const Event& event, const std::optional<Event>& last) {
  if (!last || last->type != "m.call.reject") return false;
  if (event.type != "com.corvane.call.member") return false;
  const auto memberships = event.content.is_object() ? event.content.find("memberships")
                                                     : nlohmann::json::const_iterator();
  if (!event.content.is_object() || memberships == event.content.end() ||
      !memberships->is_array() || !memberships->empty()) {
    return false;
  }
  const auto previous = event.prevContent();
  if (!previous || !previous->contains("memberships") || !(*previous)["memberships"].is_array()) {
    return false;
  }
  const auto callId = tryGet<std::string>(last->content, "call_id", TryGet::silent);
  const auto application = tryGet<std::string>(last->content, "application", TryGet::silent);
  for (const auto& entry : (*previous)["memberships"]) {
    if (!entry.is_object()) continue;
    if (tryGet<std::string>(entry, "call_id", TryGet::silent) == callId &&
        tryGet<std::string>(entry, "application", TryGet::silent) == application) {
      return true;
    }
  }
  return false;
}

int Client::defaultRoomSorter(const Room& a, const Room& b) {
  const auto time = now();
  return compare(sortKey(a, time), sortKey(b, time));
}

void Client::_sortRooms() {
  if (sortingRooms_ || rooms.size() <= 1) return;
  sortingRooms_ = true;
  std::vector<SortKey> keys;
  keys.reserve(rooms.size());
  const auto time = now();
  for (const auto& room : rooms) keys.push_back(sortKey(*room, time));
  std::vector<std::size_t> order(rooms.size());
  std::iota(order.begin(), order.end(), 0);
  // Equal rooms go by id, so a restarted client shows the same order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto byKey = compare(keys[a], keys[b]);
    return byKey != 0 ? byKey < 0 : rooms[a]->id < rooms[b]->id;
  });
  std::vector<std::shared_ptr<Room>> sorted;
  sorted.reserve(rooms.size());
  for (const auto index : order) sorted.push_back(std::move(rooms[index]));
  rooms = std::move(sorted);
  sortingRooms_ = false;
}

}  // namespace matrix
