// The collect stage of sync processing: each step of the fixed order is a
// function over one context. The steps write the store (inside the caller's
// transaction) and copies of the rooms; the client itself stays as it was
// until the change set is applied.

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/room_push_rules.hpp"
#include "matrix/src/sync/sync_pipeline.hpp"
#include "matrix/src/utils/run_in_root.hpp"

namespace matrix::sync {

using tandrel::async::Future;

namespace {

// Type of the local placeholder that setRefreshingPlaceholder writes as last event.
// handleJoinedRoom looks for it to tell that the real last event still has to be fetched.
constexpr const char* kRefreshingLastEventType = "com.corvane.refreshing_last_event";

using EventList = std::vector<std::shared_ptr<StrippedStateEvent>>;

// What every step reads: the client (read only) and the change set it fills.
struct Context {
  // Shared ownership keeps the client alive while the steps are suspended.
  std::shared_ptr<Client> client;
  // This reference and the next point at objects the frame of collectIn owns, so a Context must
  // not outlive that coroutine.
  SyncChanges& changes;
  const LocalRoomEdits& edits;

  Client& c() const { return *client; }
  const SyncUpdate& answer() const { return *changes.answer; }
};

// Read through Clock::current() rather than the system clock, and cut to milliseconds, the
// precision of event timestamps here.
Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      tandrel::async::Clock::current()->now());
}

const char* typeName(EventUpdateType type) {
  // The enum value is the index, so the names must stand in the order of the enumerators, and a
  // new enumerator needs its name here.
  static constexpr const char* names[] = {"timeline", "state", "history", "inviteState",
                                          "decryptedTimelineQueue"};
  return names[static_cast<int>(type)];
}

// Call events: a prefix match where the dots match any character.
bool isCallEvent(const std::string& type) {
  // Compiled once and kept for the life of the process. Redactions are in the list too, so they
  // reach callEventsStream along with the call events. The final dot needs a character:
  // "m.call.invite" matches, "m.call" does not.
  static GRegex* const pattern = g_regex_new(
      "m.call.|org.matrix.call.|org.matrix.msc3401.call.|com.corvane.call.|m.room.redaction",
      G_REGEX_ANCHORED, GRegexMatchFlags(0), nullptr);
  return g_regex_match(pattern, type.c_str(), GRegexMatchFlags(0), nullptr);
}

// The state this answer writes. Going through staged.next rather than staged.room keeps a listed
// room unchanged until the apply stage.
RoomInfo& info(StagedRoom& staged) { return RoomStaging::info(*staged.next); }

// Tells whether the room would be in the list if the changes so far were applied. The client's own
// list is not edited during collection, so the flags of the staged room are asked first. A room
// that the answer removed counts as not listed even though the client still has it.
bool isListed(Context& context, const std::string& roomId) {
  if (const auto* staged = context.changes.find(roomId)) {
    if (staged->notice.removed) return false;
    if (staged->notice.added) return true;
  }
  return context.c().getRoomById(roomId) != nullptr;
}

void setState(Context& context, StagedRoom& staged, std::shared_ptr<StrippedStateEvent> event) {
  // A false result means the state did not take the event, so neither the notice flag nor the
  // stream hears of it.
  if (!info(staged).setState(staged.room->id, event)) return;
  staged.notice.state = true;
  context.changes.notices.add(context.c().roomStateStream,
                              RoomStateUpdate{staged.room->id, std::move(event)});
}

void roomUpdated(Context& context, StagedRoom& staged) {
  context.changes.notices.add(staged.room->onUpdate, staged.room->id);
}

// A redaction counts only from the sender of the redacted event or from a
// member whose power level reaches "redact".
bool mayRedact(const Room& room, const std::string& redacter, const Event& redacted) {
  return room.redactionCounts(redacter, redacted.senderId);
}

// Every element made here is an Event. The timestamp comparison in handleJoinedRoom relies on that
// for its static_cast.
EventList roomEvents(const std::vector<MatrixEvent>& events, const std::shared_ptr<Room>& room) {
  EventList list;
  list.reserve(events.size());
  for (const auto& event : events) {
    list.push_back(std::make_shared<Event>(Event::fromMatrixEvent(event, room)));
  }
  return list;
}

// The room list part of a room update: finds or makes the room, stages it
// and notes how the list changes.
template <class Update>
StagedRoom& stageRoomUpdate(Context& context, const std::string& roomId, const Update& update) {
  // Returns a reference into changes.rooms, which stays valid while later rooms are appended
  // because that is a deque. Update is the joined, left or invited type, and picks the branches at
  // compile time.
  auto& client = context.c();
  auto& changes = context.changes;
  constexpr bool joined = std::is_same_v<Update, JoinedRoomUpdate>;
  constexpr bool invited = std::is_same_v<Update, InvitedRoomUpdate>;
  constexpr bool left = std::is_same_v<Update, LeftRoomUpdate>;
  const bool keepLeft = client.includeLeave();

  // A room not listed is built anew from the update. This also covers a room removed earlier in
  // the same answer and now back: it gets a second entry instead of reusing the removed one.
  if (!isListed(context, roomId)) {
    Room::Fields fields;
    if constexpr (joined) {
      fields.membership = Membership::join;
      if (update.timeline) fields.prevBatch = update.timeline->prevBatch;
      if (const auto& counts = update.unreadNotifications) {
        fields.highlightCount = counts->highlightCount.value_or(0);
        fields.notificationCount = counts->notificationCount.value_or(0);
      }
      fields.summary = update.summary;
    } else if constexpr (left) {
      fields.membership = Membership::leave;
      if (update.timeline) fields.prevBatch = update.timeline->prevBatch;
    } else {
      fields.membership = Membership::invite;
    }
    auto room = std::make_shared<Room>(roomId, client, std::move(fields));
    // room and next are the same object here: nobody else sees a new room yet, so it needs no
    // separate copy.
    StagedRoom staged{room, room, true, {}, RoomChangeNotice{.roomId = roomId}};
    // Invites go to the front of the list, other rooms to the end. A left room that the client
    // does not keep gets no list edit, so isListed stays false for it and roomMapStep can tell.
    if (invited) {
      changes.listEdits.emplace_back(ListEdit::insertFirst, room);
      staged.notice.added = true;
    } else if (joined || keepLeft) {
      changes.listEdits.emplace_back(ListEdit::append, room);
      staged.notice.added = true;
    }
    // insert_or_assign, not emplace: if the room already has an entry in this answer, the index
    // must now lead to the new one.
    changes.roomIndex.insert_or_assign(roomId, changes.rooms.size());
    changes.rooms.push_back(std::move(staged));
    return changes.rooms.back();
  }

  auto* found = changes.find(roomId);
  // First touch of a listed room by this answer. Later steps find the same entry and go on writing
  // the same copy, so there is one notice per entry however many steps touch it.
  if (!found) {
    auto room = client.getRoomById(roomId);
    auto next = RoomStaging::stage(room);
    changes.roomIndex.emplace(roomId, changes.rooms.size());
    changes.rooms.push_back(StagedRoom{room, next, false, {}, RoomChangeNotice{.roomId = roomId}});
    found = &changes.rooms.back();
  }
  auto& staged = *found;
  auto& next = info(staged);
  if constexpr (invited) {
    staged.notice.membership |= next.membership != Membership::invite;
    next.membership = Membership::invite;
  } else if constexpr (left) {
    // A kept room only changes its membership. Otherwise it leaves the list, and clearing "added"
    // covers a room that entered the list earlier in this answer. The list edits are replayed in
    // order, so its append is followed by its remove.
    if (keepLeft) {
      staged.notice.membership |= next.membership != Membership::leave;
      next.membership = Membership::leave;
    } else {
      changes.listEdits.emplace_back(ListEdit::remove, staged.room);
      staged.notice.removed = true;
      staged.notice.added = false;
    }
  } else {
    const auto& counts = update.unreadNotifications;
    // Missing counts are read as 0 for the comparison below, but are not written: with 3
    // notifications held and no counts in the update, the shortcut is not taken and the 3 stays.
    const auto notifications = counts ? counts->notificationCount.value_or(0) : 0;
    const auto highlights = counts ? counts->highlightCount.value_or(0) : 0;
    // Nothing of the room itself changes, so the shortcut spares listeners an onUpdate. Events in
    // the update are still handled afterwards by the caller.
    if (next.membership == Membership::join && next.notificationCount == notifications &&
        next.highlightCount == highlights && !update.summary &&
        (!update.timeline || !update.timeline->prevBatch)) {
      return staged;
    }
    // The page token is replaced only where history starts anew: on joining from an invite, or
    // after a limited timeline. With an unbroken timeline the stored events still join up, and the
    // old token goes on marking the oldest of them.
    if (next.membership == Membership::invite ||
        (update.timeline && update.timeline->limited.value_or(false))) {
      next.prevBatch = update.timeline ? update.timeline->prevBatch : std::nullopt;
    }
    staged.notice.membership |= next.membership != Membership::join;
    next.membership = Membership::join;
    if (counts) {
      staged.notice.counts |=
          next.notificationCount != notifications || next.highlightCount != highlights;
      next.notificationCount = notifications;
      next.highlightCount = highlights;
    }
    if (update.summary) {
      // Merged key by key as JSON, so keys that the written update does not hold keep their value:
      // held {a: 1, b: 2} and an update {b: 3} give {a: 1, b: 3}.
      auto merged = record::write<nlohmann::json>(next.summary);
      const auto changed = record::write<nlohmann::json>(*update.summary);
      for (const auto& [key, value] : changed.items()) merged[key] = value;
      next.summary = record::read<RoomSummary>(merged);
      staged.notice.summary = true;
    }
    roomUpdated(context, staged);
  }
  return staged;
}

// The staged room's last event while one list of its events is handled. A
// winner is held rather than copied until the list is done, as nearly every
// event of a timeline wins in turn; a room without a last event gets its
// copy at once, so whoever asks whether there is one hears the same. The
// held winner keeps the status it won with: the store may raise the
// event's own afterwards.
class LastEventDraft {
 public:
  // Holds a reference to the staged value, so the draft must not outlive the staged copy. Not
  // copyable, as two drafts would write to one target.
  explicit LastEventDraft(std::optional<Event>& last) : last_(last) {}
  LastEventDraft(const LastEventDraft&) = delete;
  LastEventDraft& operator=(const LastEventDraft&) = delete;

  // The last event as the rules see it; nullptr when there is none.
  const Event* get() const {
    // The held winner is newer than last_, so it comes first. The pointer is good only until the
    // next set or materialized call, either of which may free the held event.
    if (held_) return held_.get();
    return last_ ? &*last_ : nullptr;
  }
  void set(std::shared_ptr<Event> event) {
    if (!last_) {
      last_ = *event;
      held_.reset();
      return;
    }
    // Remembered now because the event is shared with the code that stores it; materialized puts
    // this status back.
    status_ = event->status;
    held_ = std::move(event);
  }
  void set(Event&& event) {
    held_.reset();
    last_ = std::move(event);
  }
  // The staged value itself, for a rule that changes it in place.
  std::optional<Event>& materialized() {
    // Writes a held winner into the staged state. Calling it again without a new winner changes
    // nothing. handleRoomEvents must call it after its loop, or the last winner would be lost with
    // the draft.
    if (held_) {
      last_ = *held_;
      last_->status = status_;
      held_.reset();
    }
    return last_;
  }

 private:
  std::optional<Event>& last_;
  std::shared_ptr<Event> held_;
  EventStatus status_ = EventStatus::synced;
};

// Decides whether a timeline event becomes, edits or redacts the room's last event. The cases are
// tried in order: redaction of the last event, redaction of the original behind an edit, an edit,
// then a plain preview event. The event is not stored yet at this point.
Future<void> applyLastEventRules(Context& context, StagedRoom& staged, LastEventDraft& draft,
                                 std::shared_ptr<Event> event) {
  const Event* last = draft.get();
  const auto& room = *staged.next;
  const bool isRedaction = event->type == "m.room.redaction";
  const auto redacted = isRedaction ? event->redactedEventId() : std::nullopt;

  // An absent target never equals an event id, so a redaction without one does not get in here.
  if (isRedaction && last && redacted == last->eventId && mayRedact(room, event->senderId, *last)) {
    draft.materialized()->setRedactionEvent(*event);
    staged.notice.lastEvent = true;
    co_return;
  }
  // Here the last event is an edit and its original is redacted. Say $b edits $a and is the last
  // event: a redaction of $a loads $a, marks it redacted and shows it in place of $b.
  if (isRedaction && last && last->hasRelationshipType("m.replace") &&
      redacted == last->relationshipEventId()) {
    auto edited = co_await context.c().roomStorage().getEventById(*redacted, staged.room);
    // If the store no longer has the original, a copy of the edit takes its place.
    if (!edited) edited = *draft.materialized();
    if (mayRedact(room, event->senderId, *edited)) {
      edited->setRedactionEvent(*event);
      draft.set(std::move(*edited));
      staged.notice.lastEvent = true;
      co_return;
    }
    // materialized may have freed the held event that "last" pointed to, so the pointer is read
    // again before the rules below use it.
    last = draft.get();
  }
  if (event->hasRelationshipType("m.replace")) {
    // Only the original sender's edit may change what the preview shows.
    if (!last || last->senderId != event->senderId) co_return;
    const auto target = event->relationshipEventId();
    // Accepts an edit of the last event, or a newer edit of the same original. With $a last, edit
    // $b of $a wins; then $c, which also targets $a, replaces $b. An edit of some older event
    // leaves the preview alone.
    if (target == last->eventId ||
        (last->hasRelationshipType("m.replace") && last->relationshipEventId() == target)) {
      draft.set(std::move(event));
      staged.notice.lastEvent = true;
    }
    co_return;
  }
  // A call rejection that is already the last event can hold its place against a later preview
  // event. The draft is materialized for that check because it takes the staged optional itself.
  if (context.c().isRoomPreviewLastEvent(event->type) &&
      !(last && last->type == "m.call.reject" &&
        Client::_shouldKeepCallRejectLastEvent(*event, draft.materialized()))) {
    draft.set(std::move(event));
    staged.notice.lastEvent = true;
  }
}

// One room event applied to the room's next state, before it is stored.
Future<void> updateRoomByEvent(Context& context, StagedRoom& staged, LastEventDraft& last,
                               std::shared_ptr<StrippedStateEvent> event, EventUpdateType type) {
  auto& client = context.c();
  switch (type) {
    // Old events change neither the current state nor the last event, so a history page returns
    // before roomUpdated.
    case EventUpdateType::history:
      co_return;
    case EventUpdateType::inviteState:
      setState(context, staged, std::move(event));
      break;
    // A late-decrypted event touches no state and no last event here; it just makes the room
    // report an update.
    case EventUpdateType::decryptedTimelineQueue:
      break;
    case EventUpdateType::timeline:
    case EventUpdateType::state: {
      // Events from roomEvents are already of this type. Another MatrixEvent is converted; a
      // stripped one has no place in these two cases and is logged and left.
      auto full = std::dynamic_pointer_cast<Event>(event);
      if (!full) {
        const auto* matrixEvent = dynamic_cast<const MatrixEvent*>(event.get());
        if (!matrixEvent) {
          Logs::instance().wtf(std::string("Passed in a StrippedStateEvent with EventUpdateType.") +
                               typeName(type) +
                               " to _updateRoomsByEventUpdate(). This should never happen!");
          co_return;
        }
        full = std::make_shared<Event>(Event::fromMatrixEvent(*matrixEvent, staged.room));
      }
      if (full->stateKey) {
        const bool isMember = full->type == "m.room.member";
        const auto& next = info(staged);
        // A partial room does not hold all its state in memory, so it takes only important types
        // and members it already has. Other state events pass by the staged copy, and a message
        // may then find its sender missing, which handleRoomEvents makes up for.
        if (!next.partial || client.isImportantStateEvent(full->type) ||
            (isMember && next.getState("m.room.member", *full->stateKey))) {
          setState(context, staged, full);
        }
        // A member of an encrypted room gets its devices' keys tracked; the
        // staged copy already knows whether this answer made it encrypted.
        if (isMember) {
          const auto membership = User::membershipOf(full->content);
          // Only joined and invited members count. Members that came before the encryption event
          // are not lost: that event sets resetTrackedUsers, and the apply stage does the reset
          // before it adds these users.
          if (next.membership == Membership::join && staged.next->encrypted() &&
              (membership == Membership::join || membership == Membership::invite)) {
            context.changes.trackUsers.push_back(*full->stateKey);
          }
        }
      }
      // State events outside the timeline never compete for the last event.
      if (type == EventUpdateType::timeline) {
        co_await applyLastEventRules(context, staged, last, full);
      }
      break;
    }
  }
  roomUpdated(context, staged);
}

// The member events of one room this answer has stored so far, by user. A
// message whose sender the room's state lacks takes its member from here
// rather than from the store, which would decode the row just written.
using StoredMembers = std::unordered_map<std::string, std::shared_ptr<Event>>;

// The decryption door: an encrypted room event is decrypted before it
// reaches the room's state or the store.
Future<std::shared_ptr<StrippedStateEvent>> decrypted(Context& context, StagedRoom& staged,
                                                      std::shared_ptr<StrippedStateEvent> event,
                                                      EventUpdateType type) {
  auto* doors = context.c().syncEncryption();
  const auto* full = dynamic_cast<const MatrixEvent*>(event.get());
  // Without encryption, and for stripped or plain events, the event is passed through untouched.
  if (!doors || !full || event->type != "m.room.encrypted") co_return event;
  auto plain = co_await doors->decryptRoomEvent(staged.room->id, *full,
                                                type != EventUpdateType::history,
                                                context.changes.encryption);
  // Only live timeline events wait for their key. An event from a history page that stays
  // encrypted is not queued, though it is still stored as it is.
  if (plain.type == "m.room.encrypted" && type == EventUpdateType::timeline) {
    context.changes.pendingDecryption.push_back(
        EventPendingDecryption{tandrel::async::Clock::current()->now(), staged.room->id, plain});
  }
  auto result = std::make_shared<Event>(Event::fromMatrixEvent(plain, staged.room));
  // Keeps the encrypted form next to the readable one, only when decryption worked.
  if (result->type != "m.room.encrypted") result->originalSource = MatrixEvent(*full);
  co_return result;
}

// The common path for each list of room events. For each event the order is fixed: check, decrypt,
// fill in the sender, update the staged room, store, then queue the notices. "store" is false for
// left rooms that are not kept; their events are still staged and announced. "members" is shared
// between the lists of one room, so a timeline message finds a member from the state list before
// it.
Future<void> handleRoomEvents(Context& context, StagedRoom& staged, EventList events,
                              EventUpdateType type, bool store, StoredMembers& members) {
  auto& client = context.c();
  auto& changes = context.changes;
  auto& storage = client.roomStorage();
  const auto& room = staged.room;
  std::vector<BasicEventWithSender> callEvents;
  // Bound to the staged last event, which may lag behind the draft until materialized is called
  // after the loop.
  LastEventDraft last(info(staged).lastEvent);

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
      // The algorithm of an encrypted room cannot be changed. A different one, or none at all,
      // which reads as an empty string, drops the event before it reaches state, store or
      // listeners. A repeat of the same algorithm passes.
      if (const auto current = staged.next->encryptionAlgorithm();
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
      // Its members are tracked from now on: the next update computes them.
      changes.resetTrackedUsers = true;
    }
    // From here on the type and content may be those of the decrypted event, so the checks below
    // see what it really holds.
    event = co_await decrypted(context, staged, std::move(event), type);

    // Null for stripped invite events; the steps that need an event id or a status are skipped for
    // them.
    const auto full = std::dynamic_pointer_cast<Event>(event);
    if (event->type == "m.room.member" && event->stateKey) {
      co_await storage.markUserProfileAsOutdated(*event->stateKey);
      changes.notices.add(client.memberChangeStream, *event->stateKey);
    }
    // Puts the sender's member into the staged state so that the message can be shown with it.
    // Members stored by this answer come first, then the store; if neither knows the user, the
    // state stays without one. Direct chats are left out.
    if (full && full->type == "m.room.message" && !staged.next->directChatMatrixID() &&
        !info(staged).getState("m.room.member", full->senderId)) {
      if (const auto stored = members.find(full->senderId); stored != members.end()) {
        setState(context, staged, std::make_shared<User>(stored->second->asUser()));
      } else if (auto user = co_await storage.getUser(full->senderId, room)) {
        setState(context, staged, std::make_shared<User>(std::move(*user)));
      }
    }

    co_await updateRoomByEvent(context, staged, last, event, type);
    // Comes after the staged update because the store is given staged.next and should see the
    // state with this event in it.
    if (store) co_await storage.storeEventUpdate(room->id, event, type, client, staged.next);
    // Its row is this very event: a synced event's state row is always written.
    if (store && full && full->type == "m.room.member" && full->stateKey &&
        full->status == EventStatus::synced &&
        (type == EventUpdateType::timeline || type == EventUpdateType::state)) {
      members.insert_or_assign(*full->stateKey, full);
    }
    // Verification steps reach the encryption, which acts on them once the
    // answer has committed.
    if (auto* doors = client.syncEncryption(); doors && full && type != EventUpdateType::history) {
      doors->handleRoomEvent(room->id, *full, changes.encryption);
    }
    changes.notices.add(client.eventUpdateStream, EventUpdate{type});

    // Only live events go to timelineEventStream and only history to historyEventStream.
    // Late-decrypted ones reach neither, just the update stream above and perhaps the call events.
    if (full && type == EventUpdateType::timeline) {
      staged.notice.timeline = true;
      changes.notices.addShared<Event>(client.timelineEventStream, full);
      // Cheap checks come first, the push rules last. The evaluator is the one from before this
      // answer: new rules in the same answer are put in place by the apply stage. The rules see
      // the staged room, with this answer's changes so far.
      if (changes.afterFirstSync && full->senderId != client.userID &&
          info(staged).notificationCount > 0 &&
          client.pushruleEvaluator().match(full->toJson(), RoomPushRules(*staged.next)).notify) {
        changes.notices.addShared<Event>(client.notificationEventStream, full);
      }
    } else if (full && type == EventUpdateType::history) {
      staged.notice.timeline = true;
      changes.notices.addShared<Event>(client.historyEventStream, full);
    }
    // An invite's events are stripped and carry no event id or time, so one is built for the
    // listener: room "!r" gives the id "invite_for_!r", stamped with the current time. Without the
    // userID check, two absent values would compare as equal.
    if (changes.afterFirstSync && type == EventUpdateType::inviteState &&
        event->type == "m.room.member" && client.userID && event->stateKey == client.userID) {
      changes.notices.add(client.notificationEventStream,
                          Event(event->content, event->type, "invite_for_" + room->id,
                                event->senderId, now(), room,
                                Event::Fields{.stateKey = client.userID}));
    }
    // Collected over the whole list and sent as one notice after the loop. Late-decrypted events
    // are included, as a call event may have become readable only now.
    if (changes.afterFirstSync && full &&
        (type == EventUpdateType::timeline || type == EventUpdateType::decryptedTimelineQueue) &&
        isCallEvent(full->type)) {
      callEvents.push_back(*full);
    }
  }
  // Writes the held winner into the staged room, where handleJoinedRoom and storeRoomUpdate read
  // it.
  last.materialized();
  if (!callEvents.empty()) changes.notices.add(client.callEventsStream, std::move(callEvents));
}

Future<void> handleEphemerals(Context& context, StagedRoom& staged,
                              std::vector<BasicEvent> events) {
  std::vector<ReceiptEventContent> receipts;
  for (auto& event : events) {
    // Receipts are kept twice: folded into the receipt state below, and passed on with the other
    // ephemerals, which the apply stage sets on the room.
    if (event.type == "m.receipt") receipts.push_back(ReceiptEventContent::fromJson(event.content));
    staged.ephemerals.push_back(std::move(event));
  }
  staged.notice.ephemerals = true;
  if (receipts.empty()) co_return;
  // Works on a copy that goes back to the staged room only after it was stored.
  auto state = info(staged).receiptState;
  for (auto& receipt : receipts) co_await state.update(std::move(receipt), staged.room);
  co_await context.c().roomStorage().storeLatestReceiptState(staged.room->id, state);
  info(staged).receiptState = std::move(state);
  staged.notice.receipts = true;
}

// The placeholder shows while the real last event is fetched; the fetch
// starts once the answer is applied.
void setRefreshingPlaceholder(Context& context, StagedRoom& staged,
                              const JoinedRoomUpdate& update) {
  auto& client = context.c();
  Timestamp time = now();
  // Dated by the first event of the update if there is one, so the placeholder does not look newer
  // than the events it came with; otherwise by the current time.
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    time = update.timeline->events->front().originServerTs;
  }
  // The server knows no such event, so its id is a locally generated transaction id.
  info(staged).lastEvent = Event(nlohmann::json{{"body", "Refreshing last event..."}},
                                 kRefreshingLastEventType, client.generateUniqueTransactionId(),
                                 client.userID.value_or(""), time, staged.room);
  staged.notice.lastEvent = true;
  // The closure owns the room, which may otherwise be gone when it runs. The apply stage calls it
  // last, after the swap and the listeners.
  context.changes.detached.push_back([room = staged.room] {
    runInRoot([room] { return room->refreshLastEvent(); });
  });
}

Future<void> handleJoinedRoom(Context& context, StagedRoom& staged,
                              const JoinedRoomUpdate& update) {
  auto& client = context.c();
  const auto& room = staged.room;
  StoredMembers members;
  const bool limited = update.timeline && update.timeline->limited.value_or(false);
  // A limited timeline leaves a gap after the stored events. They are deleted so that the stored
  // timeline has no hole in it, and the last event is dropped since newer ones may lie in the gap.
  if (limited) {
    co_await client.roomStorage().deleteTimelineForRoom(room->id);
    staged.notice.lastEvent |= info(staged).lastEvent.has_value();
    info(staged).lastEvent.reset();
  }
  if (update.state && !update.state->empty()) {
    auto state = roomEvents(*update.state, room);
    if (context.changes.timelineType == EventUpdateType::history) {
      // The room's own load: it reaches the staged copy too.
      co_await room->postLoad();
      // State that comes with an old page must not replace newer state. Held at 2000, a page event
      // from 1500 is dropped; one from 2000 or later stays. If nothing is held, or only a stripped
      // event without a timestamp, the page's event is taken.
      std::erase_if(state, [&](const auto& event) {
        const auto held = std::dynamic_pointer_cast<MatrixEvent>(
            info(staged).getState(event->type, event->stateKey.value_or("")));
        if (!held) return false;
        return held->originServerTs > static_cast<const MatrixEvent&>(*event).originServerTs;
      });
    }
    co_await handleRoomEvents(context, staged, std::move(state), EventUpdateType::state, true,
                              members);
  }
  // Comes after the state, which describes the room before the first timeline event; state changes
  // in the timeline then go on top.
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    co_await handleRoomEvents(context, staged, roomEvents(*update.timeline->events, room),
                              context.changes.timelineType, true, members);
  }
  if (update.ephemeral && !update.ephemeral->empty()) {
    co_await handleEphemerals(context, staged, *update.ephemeral);
  }
  if (update.accountData) {
    for (const auto& event : *update.accountData) {
      co_await client.roomStorage().storeRoomAccountData(room->id, event);
      info(staged).accountData.insert_or_assign(event.type, event);
      staged.notice.accountData = true;
    }
  }
  // Checked last, once the timeline had its chance to supply a last event. The placeholder is set
  // again if it is still there, or set for the first time if a limited timeline brought no preview
  // event.
  const auto& last = info(staged).lastEvent;
  if ((last && last->type == kRefreshingLastEventType) || (limited && !last)) {
    setRefreshingPlaceholder(context, staged, update);
  }
}

Future<void> handleLeftRoom(Context& context, StagedRoom& staged, const LeftRoomUpdate& update) {
  auto& client = context.c();
  // Without includeLeave nothing of the left room is written to the store here, but its events
  // still go through handling and reach the listeners.
  const bool keep = client.includeLeave();
  StoredMembers members;
  if (update.timeline && update.timeline->events && !update.timeline->events->empty()) {
    co_await handleRoomEvents(context, staged, roomEvents(*update.timeline->events, staged.room),
                              context.changes.timelineType, keep, members);
  }
  if (update.accountData) {
    for (const auto& event : *update.accountData) {
      if (keep) co_await client.roomStorage().storeRoomAccountData(staged.room->id, event);
      info(staged).accountData.insert_or_assign(event.type, event);
      staged.notice.accountData = true;
    }
  }
  if (update.state && !update.state->empty()) {
    co_await handleRoomEvents(context, staged, roomEvents(*update.state, staged.room),
                              EventUpdateType::state, keep, members);
  }
}

Future<void> handleInvitedRoom(Context& context, StagedRoom& staged,
                               const InvitedRoomUpdate& update) {
  if (!update.inviteState || update.inviteState->empty()) co_return;
  EventList events;
  for (const auto& event : *update.inviteState) {
    // Copied, because handling may change or replace events, while the answer goes to syncStream
    // unchanged later.
    events.push_back(std::make_shared<StrippedStateEvent>(*event));
  }
  StoredMembers members;
  co_await handleRoomEvents(context, staged, std::move(events), EventUpdateType::inviteState, true,
                            members);
}

// The room steps of one room map (joined, left or invited), in map order.
template <class Update>
Future<void> roomMapStep(Context& context, const std::map<std::string, Update>& rooms) {
  auto& client = context.c();
  std::size_t position = 0;
  for (const auto& [roomId, update] : rooms) {
    ++position;
    // Sent at once rather than through the notices, since progress matters while the answer is
    // being worked on. The second of four rooms reports 0.5; a skipped room counts too.
    client.syncStatusStream.add(SyncStatusUpdate{
        SyncStatus::processing, std::nullopt,
        static_cast<double>(position) / static_cast<double>(rooms.size())});
    // Every store key holds the room id: one the store refuses would fail
    // the whole answer, and with it every answer after it.
    if (!RoomStorage::acceptsRoomId(roomId)) {
      Logs::instance().w("Skipping the update of a room whose id the store refuses: " + roomId);
      continue;
    }
    // Taken before staging, which may itself add the room to the list or remove it.
    const bool wasListed = isListed(context, roomId);
    auto& staged = stageRoomUpdate(context, roomId, update);
    if (const auto edit = context.edits.find(roomId); edit != context.edits.end()) {
      // Runs after stageRoomUpdate, so its value stands over what that wrote. A history page is
      // not limited, so staging leaves a joined room's token alone and this edit is what moves it
      // on.
      edit->second(info(staged));
      staged.notice.lastEvent = true;
    }

    if constexpr (std::is_same_v<Update, JoinedRoomUpdate>) {
      co_await handleJoinedRoom(context, staged, update);
    } else if constexpr (std::is_same_v<Update, LeftRoomUpdate>) {
      co_await handleLeftRoom(context, staged, update);
      // The room was unknown before and is not kept now, so there is no row to write. A room that
      // was listed goes on to storeRoomUpdate even when this answer removed it.
      if (!wasListed && !isListed(context, roomId)) {
        Logs::instance().d("Skip store LeftRoomUpdate for unknown room " + roomId);
        continue;
      }
    } else {
      co_await handleInvitedRoom(context, staged, update);
    }
    // Last for the room, because it stores the last event that the handling above settled.
    co_await client.roomStorage().storeRoomUpdate(roomId, update, info(staged).lastEvent, client);
  }
}

// The pending events of the sessions whose room keys just came, decrypted
// again; those now readable are stored and announced as decrypted.
Future<void> decryptPending(Context& context, const std::map<std::string, std::set<std::string>>& sessions) {
  auto& client = context.c();
  // Not checked for null here: toDeviceStep returns early without encryption and is the only
  // caller.
  auto* doors = client.syncEncryption();
  for (const auto& [roomId, sessionIds] : sessions) {
    const auto room = client.getRoomById(roomId);
    // The client's own rooms are asked, as the room steps of this answer have not run yet.
    if (!room || room->membership != Membership::join) continue;
    EventList readable;
    // The client's queue is only read. Ids that became readable go into decryptedPending, and the
    // apply stage removes them from the queue; one that stays encrypted keeps waiting.
    for (const auto& pending : client.pendingDecryption()) {
      if (pending.roomId != roomId) continue;
      const auto sessionId = tryGet<std::string>(pending.event.content, "session_id", TryGet::silent);
      if (!sessionId || !sessionIds.count(*sessionId)) continue;
      auto plain = co_await doors->decryptRoomEvent(roomId, pending.event, true, context.changes.encryption);
      if (plain.type == "m.room.encrypted") continue;
      context.changes.decryptedPending.push_back(plain.eventId);
      readable.push_back(std::make_shared<Event>(Event::fromMatrixEvent(plain, room)));
    }
    if (readable.empty()) continue;
    // An empty update stages the room without changing its counts, summary or token.
    auto& staged = stageRoomUpdate(context, roomId, JoinedRoomUpdate{});
    StoredMembers members;
    co_await handleRoomEvents(context, staged, std::move(readable), EventUpdateType::decryptedTimelineQueue, true,
                              members);
  }
}

// 1. To-device events, through the encryption's door; without encryption
// nothing reads them yet.
Future<void> toDeviceStep(Context& context) {
  auto& client = context.c();
  auto* doors = client.syncEncryption();
  if (!doors || !context.answer().toDevice) co_return;
  // Copied, since the encryption takes the list by value and the answer must stay whole for
  // syncStream.
  std::vector<ToDeviceEvent> events;
  for (const auto& event : *context.answer().toDevice) {
    events.emplace_back(event.type, event.content, event.senderId);
  }
  std::map<std::string, std::set<std::string>> keyedSessions;
  std::vector<BasicEventWithSender> callEvents;
  for (auto& event : co_await doors->handleToDeviceEvents(std::move(events), context.changes.encryption)) {
    // Only a key event that arrived encrypted counts, and only with both ids present. The sets
    // drop duplicates, so a session sent twice is tried once.
    if ((event.type == "m.room_key" || event.type == "m.forwarded_room_key") && event.encryptedContent) {
      const auto roomId = tryGet<std::string>(event.content, "room_id", TryGet::silent);
      const auto sessionId = tryGet<std::string>(event.content, "session_id", TryGet::silent);
      if (roomId && sessionId) keyedSessions[*roomId].insert(*sessionId);
    }
    // Copied before the next line moves the event into its notice.
    if (isCallEvent(event.type)) callEvents.push_back(event);
    context.changes.notices.add(client.toDeviceEventStream, std::move(event));
  }
  if (!callEvents.empty()) context.changes.notices.add(client.callEventsStream, std::move(callEvents));
  // Runs after the loop, when all keys of the answer are known, so each room's queue is gone
  // through once.
  co_await decryptPending(context, keyedSessions);
}

// 2. The rooms: joined, then left, then invited; knocked rooms only reach
// syncStream.
Future<void> roomsStep(Context& context) {
  const auto& rooms = context.answer().rooms;
  if (!rooms) co_return;
  if (rooms->join) co_await roomMapStep(context, *rooms->join);
  if (rooms->leave) co_await roomMapStep(context, *rooms->leave);
  if (rooms->invite) co_await roomMapStep(context, *rooms->invite);
}

// 3. Presence.
Future<void> presenceStep(Context& context) {
  auto& client = context.c();
  if (!context.answer().presence) co_return;
  for (const auto& presence : *context.answer().presence) {
    const auto& content = presence.presence;
    auto cached = CachedPresence::make(content.presence, content.lastActiveAgo, content.statusMsg,
                                       content.currentlyActive, presence.senderId);
    // The client's map gets this in the apply stage; with two entries for one user the later one
    // wins. The copy for the store is the last use, so that one is moved.
    context.changes.presences.emplace_back(presence.senderId, cached);
    context.changes.notices.add(client.presenceStream, presence);
    context.changes.notices.add(client.presenceChangeStream, cached);
    co_await client.roomStorage().storePresence(presence.senderId, std::move(cached));
  }
}

// 4. Global account data.
Future<void> accountDataStep(Context& context) {
  auto& client = context.c();
  if (!context.answer().accountData) co_return;
  for (const auto& event : *context.answer().accountData) {
    co_await client.roomStorage().storeAccountData(event.type, event.content);
    context.changes.accountData.push_back(event);
    context.changes.notices.add(client.accountDataStream, event);
    // Only remembered here. The evaluator is rebuilt in the apply stage, from the last such event
    // if there are several.
    if (event.type == "m.push_rules") context.changes.pushRules = event.content;
  }
}

// 5. Device lists, through the encryption's door.
Future<void> deviceListStep(Context& context) {
  auto* doors = context.c().syncEncryption();
  if (!doors || !context.answer().deviceLists) co_return;
  co_await doors->handleDeviceLists(*context.answer().deviceLists, context.changes.encryption);
}

// 6. One-time-key counts, through the encryption's door.
void oneTimeKeyStep(Context& context) {
  auto* doors = context.c().syncEncryption();
  if (!doors) return;
  // Handed on as the answer holds them, without a check for absent values; the encryption gets to
  // see each answer.
  doors->handleOneTimeKeyCounts(context.answer().deviceOneTimeKeysCount,
                                context.answer().deviceUnusedFallbackKeyTypes,
                                context.changes.encryption);
}

// Last: what the encryption does once an answer is in.
void answerProcessedStep(Context& context) {
  if (auto* doors = context.c().syncEncryption()) doors->handleAnswerProcessed(context.changes.encryption);
}

Future<std::shared_ptr<SyncChanges>> collectIn(std::shared_ptr<Client> client,
                                               std::shared_ptr<SyncChanges> changes,
                                               LocalRoomEdits edits) {
  // Built over the coroutine's own parameters, which live in its frame until the last step is
  // done.
  Context context{client, *changes, edits};
  try {
    // Must come before the rooms: room keys that arrive in this answer go into the change set
    // here, where decrypting the answer's own room events can use them.
    co_await toDeviceStep(context);
    co_await roomsStep(context);
    co_await presenceStep(context);
    co_await accountDataStep(context);
    co_await deviceListStep(context);
    oneTimeKeyStep(context);
    answerProcessedStep(context);
  } catch (...) {
    // Removes the link from each room to its staged copy, so that a later answer does not build on
    // a failed one. The exception goes on to the caller, who owns the transaction.
    drop(*changes);
    throw;
  }
  // 7. and 8., sorting the room list and telling the listeners, belong to
  // the apply stage.
  co_return changes;
}

}  // namespace

// Prepares an empty change set and starts the steps. The answer must not be null, as the steps
// dereference it without a check.
Future<std::shared_ptr<SyncChanges>> collect(std::shared_ptr<Client> client,
                                              std::shared_ptr<SyncUpdate> answer,
                                              std::optional<Direction> direction,
                                              LocalRoomEdits edits) {
  auto changes = std::make_shared<SyncChanges>();
  changes->answer = std::move(answer);
  // Only a backward page is history; a plain sync without direction and a forward page are both
  // handled as live timeline.
  changes->timelineType =
      direction == Direction::b ? EventUpdateType::history : EventUpdateType::timeline;
  // Read before the client pointer is moved away below. Without a token from an earlier sync, this
  // answer raises no notifications and no call events from rooms.
  changes->afterFirstSync = client->prevBatch.has_value();
  return collectIn(std::move(client), std::move(changes), std::move(edits));
}

}  // namespace matrix::sync
