// Read receipts, the read marker, unread flags and typing users of a room.

#include <algorithm>
#include <climits>
#include <functional>
#include <set>
#include <utility>

#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/marked_unread.hpp"
#include "matrix/src/models/receipts.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/own_user_id.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Any member can name any thread in a receipt, and thread receipts are never
// shown: only the threads read last are kept, each with its last readers, so
// that the state stays small however many threads receipts name.
constexpr std::size_t kMaxReceiptThreads = 64;
// Counts other users only; the own positions sit in separate fields, so this bound does not drop
// them.
constexpr std::size_t kMaxReceiptsPerThread = 64;

// The newer of the own private and public positions of one timeline, by
// their places in the stored timeline (lower is newer) when both are there.
void recomputeLatest(LatestReceiptStateForTimeline& timeline,
                     std::optional<std::int64_t> ownPlace,
                     std::optional<std::int64_t> sharedPlace) {
  const auto& own = timeline.privateReceipt;
  const auto& shared = timeline.publicReceipt;
  // With neither position the latest one stays as it was; with both on the same event the private
  // one is taken and no places are needed.
  if ((!own && !shared) || (own && shared && own->eventId == shared->eventId)) {
    if (own) timeline.latestReceipt = own;
    return;
  }
  if (!own || !shared) {
    timeline.latestReceipt = own ? own : shared;
    return;
  }
  // A public receipt whose event is not in the stored timeline loses to the private one, whether
  // or not that one's place is known.
  if (!sharedPlace) {
    timeline.latestReceipt = own;
  } else if (!ownPlace) {
    // Only the private place is unknown here, so the timestamps decide, and a tie goes to the
    // public receipt.
    timeline.latestReceipt = own->ts > shared->ts ? own : shared;
  } else {
    // With the private receipt at place 3 and the public one at 5, the private one is newer and
    // wins.
    timeline.latestReceipt = *ownPlace < *sharedPlace ? own : shared;
  }
}

std::int64_t newestTs(const LatestReceiptStateForTimeline& timeline) {
  // A timeline without any receipt keeps this lowest value, so it sorts last and is dropped first.
  std::int64_t newest = INT64_MIN;
  for (const auto* position :
       {&timeline.privateReceipt, &timeline.publicReceipt, &timeline.latestReceipt}) {
    if (*position) newest = std::max(newest, (*position)->ts);
  }
  for (const auto& [userId, position] : timeline.others) newest = std::max(newest, position.ts);
  return newest;
}

// Trims the readers within each thread first, then the threads. The first pass removes only a
// thread's oldest readers, so the newest time by which the second pass ranks it stays the same.
void boundThreads(std::map<std::string, LatestReceiptStateForTimeline>& threads) {
  for (auto& [threadId, timeline] : threads) {
    if (timeline.others.size() <= kMaxReceiptsPerThread) continue;
    std::vector<std::pair<std::int64_t, std::string>> byTime;
    for (const auto& [userId, position] : timeline.others) byTime.emplace_back(position.ts, userId);
    // Sorts newest first, with equal times ordered by descending id so that the choice is stable.
    // Of 70 readers, indexes 64 to 69 are erased, which are the six oldest.
    std::sort(byTime.begin(), byTime.end(), std::greater<>());
    for (auto i = kMaxReceiptsPerThread; i < byTime.size(); ++i) {
      timeline.others.erase(byTime[i].second);
    }
  }
  if (threads.size() <= kMaxReceiptThreads) return;
  std::vector<std::pair<std::int64_t, std::string>> byTime;
  // The own receipts count towards a thread's time as well, so a thread the own user read lately
  // stays even if others have not read it.
  for (const auto& [threadId, timeline] : threads) byTime.emplace_back(newestTs(timeline), threadId);
  std::sort(byTime.begin(), byTime.end(), std::greater<>());
  for (auto i = kMaxReceiptThreads; i < byTime.size(); ++i) threads.erase(byTime[i].second);
}

const BasicEvent* accountData(const Room& room, const char* type) {
  const auto found = room.roomAccountData.find(type);
  return found == room.roomAccountData.end() ? nullptr : &found->second;
}

Future<void> markUnreadIn(std::shared_ptr<Room> room, bool unread) {
  // Comes before the membership check, so asking for the state the room already has succeeds in a
  // room that is not joined.
  if (unread == room->markedUnread()) co_return;
  if (room->membership != Membership::join) {
    throw tandrel::async::StateError("Can not markUnread on a room with membership " +
                                     toString(room->membership));
  }
  // The change goes through the sync handling first and to the server second, so the local flag
  // does not wait for the request.
  co_await room->_handleFakeSync(room->markedUnreadUpdate(unread));
  auto& client = room->client();
  co_await client.setAccountDataPerRoom(requireUserId(client), room->id,
                                        record::write<nlohmann::json>(MarkedUnread{unread}));
}

}  // namespace

// Works in two phases: it stores all positions without suspending, then awaits storage to settle
// which own receipt is latest. Both parameters are taken by value so that they last across those
// awaits.
Future<void> LatestReceiptState::update(ReceiptEventContent content, std::shared_ptr<Room> room) {
  const auto ownId = requireUserId(room->client());
  std::vector<LatestReceiptStateForTimeline*> touched;
  for (const auto& [eventId, byType] : content.receipts) {
    for (const auto& [type, byUser] : byType) {
      for (const auto& [userId, data] : byUser) {
        // A receipt without a thread id belongs to the whole room, "main" to the main timeline,
        // and any other id to a thread entry created on first use.
        LatestReceiptStateForTimeline* timeline = &global;
        if (data.threadId == "main") {
          if (!main) main.emplace();
          timeline = &*main;
        } else if (data.threadId) {
          timeline = &thread[*data.threadId];
        }
        const LatestReceiptStateData position{eventId, data.ts};
        if (userId != ownId) {
          // Others get one position per timeline whatever the receipt type, so a later entry in
          // the content replaces the earlier one.
          timeline->others.insert_or_assign(userId, position);
          continue;
        }
        if (type == ReceiptType::mReadPrivate) timeline->privateReceipt = position;
        if (type == ReceiptType::mRead) timeline->publicReceipt = position;
        // Noted instead of settled at once, because the private and the public receipt may come in
        // the same content and should be compared when both are stored. A timeline noted twice is
        // just worked out twice.
        touched.push_back(timeline);
      }
    }
  }
  // The noted timelines survive the reads: map entries never move and `main`
  // is never reset once it exists. Threads are bounded only after them.
  auto& storage = room->client().roomStorage();
  for (auto* timeline : touched) {
    const auto& own = timeline->privateReceipt;
    const auto& shared = timeline->publicReceipt;
    std::optional<std::int64_t> ownPlace;
    std::optional<std::int64_t> sharedPlace;
    // Places matter only when two different events compete; otherwise recomputeLatest decides
    // without them and the storage reads are saved.
    if (own && shared && own->eventId != shared->eventId) {
      ownPlace = co_await storage.getTimelinePosition(room, own->eventId);
      sharedPlace = co_await storage.getTimelinePosition(room, shared->eventId);
    }
    recomputeLatest(*timeline, ownPlace, sharedPlace);
  }
  // Only the thread map is bounded; the global and main timelines keep all their readers.
  boundThreads(thread);
}

namespace {

// Who has a receipt on the event and when, in the order receipts() gives:
// the global receipts of others, the own one, then others' main-thread ones.
std::vector<std::pair<std::string, std::int64_t>> receiptHolders(const Room& room, const std::string& eventId) {
  std::vector<std::pair<std::string, std::int64_t>> holders;
  const auto& state = room.receiptState;
  // Remembers who is already listed, so a user with both a global and a main-thread receipt on the
  // event appears once, with the global time.
  std::set<std::string> users;
  for (const auto& [userId, position] : state.global.others) {
    if (position.eventId != eventId) continue;
    holders.emplace_back(userId, position.ts);
    users.insert(userId);
  }
  auto own = state.global.latestReceipt;
  // The main timeline is consulted only when there is no global own receipt at all, not when the
  // global one is on a different event.
  if (!own && state.main) own = state.main->latestReceipt;
  if (own && own->eventId == eventId && room.hasClient() && room.client().userID) {
    holders.emplace_back(*room.client().userID, own->ts);
    users.insert(*room.client().userID);
  }
  if (state.main) {
    for (const auto& [userId, position] : state.main->others) {
      if (position.eventId != eventId || users.contains(userId)) continue;
      holders.emplace_back(userId, position.ts);
      users.insert(userId);
    }
  }
  return holders;
}

}  // namespace

std::vector<Receipt> Event::receipts() const {
  std::vector<Receipt> shown;
  const auto room = this->room();
  // An event whose room is gone has no receipts to show, since the users are looked up through the
  // room.
  if (!room) return shown;
  for (const auto& [userId, ts] : receiptHolders(*room, eventId)) {
    shown.push_back({room->unsafeGetUserFromMemoryOrFallback(userId), timestampFromMilliseconds(ts)});
  }
  return shown;
}

std::string Room::fullyRead() const {
  const auto* marker = accountData(*this, "m.fully_read");
  if (!marker || !marker->content.is_object()) return "";
  const auto eventId = marker->content.find("event_id");
  return eventId != marker->content.end() && eventId->is_string() ? eventId->get<std::string>()
                                                                  : "";
}

bool Room::markedUnread() const {
  const auto* flag = accountData(*this, "m.marked_unread");
  // The second type is read only when the first is absent. If the first exists with unusable
  // content, the answer is false and the second is not consulted.
  if (!flag) flag = accountData(*this, "com.corvane.marked_unread");
  if (!flag || !flag->content.is_object()) return false;
  return record::read<MarkedUnread>(flag->content).unread;
}

bool Room::isUnread() const { return notificationCount > 0 || markedUnread(); }

bool Room::isUnreadOrInvited() const { return isUnread() || membership == Membership::invite; }

// Checks in order of certainty: an own receipt on the last event or an own last event means
// nothing is new, and only then are timestamps compared.
bool Room::hasNewMessages() const {
  if (!lastEvent || !client().isRoomPreviewLastEvent(lastEvent->type)) return false;
  const auto ownId = client().userID.value_or("");
  // The sender of each holder's member record, as receipts() would give it,
  // without loading the members not in memory (their record is the id's own).
  for (const auto& [userId, ts] : receiptHolders(*this, lastEvent->eventId)) {
    const auto member = getState("m.room.member", userId);
    if ((member ? member->senderId : userId) == ownId) return false;
  }
  if (lastEvent->senderId == ownId) return false;
  const auto& own = receiptState.global.latestReceipt;
  // Reached when the own receipt is on another event or missing. A receipt at 1000 against an
  // event at 1500 means new messages, equal times do not, and no receipt counts as time 0.
  return (own ? own->ts : 0) < millisecondsSinceEpoch(lastEvent->originServerTs);
}

Future<void> Room::setReadMarker(std::string fullyReadEventId, std::string mRead, bool isPublic) {
  auto& client = this->client();
  // The id is copied, so the request does not depend on this room staying alive. The coroutine
  // reads its captures from the closure, which therefore has to last until the coroutine ends.
  return client.scope().run([&client, roomId = id, fullyReadEventId = std::move(fullyReadEventId),
                             mRead = std::move(mRead), isPublic]() -> Future<void> {
    co_await client.setReadMarker(roomId, fullyReadEventId,
                                  isPublic ? std::optional<std::string>(mRead) : std::nullopt,
                                  mRead);
  });
}

Future<void> Room::markUnread(bool unread) {
  return client().scope().run(
      [room = shared_from_this(), unread] { return markUnreadIn(room, unread); });
}

// Builds the update a sync would bring if the flag had changed on the server: one joined room with
// one account-data entry. markUnreadIn can thus reuse the sync handling instead of changing the
// room directly.
SyncUpdate Room::markedUnreadUpdate(bool unread) const {
  JoinedRoomUpdate joined;
  joined.accountData.emplace().emplace_back("m.marked_unread",
                                            record::write<nlohmann::json>(MarkedUnread{unread}));
  SyncUpdate update;
  update.rooms.emplace().join.emplace().emplace(id, std::move(joined));
  return update;
}

Future<void> Room::setTyping(bool isTyping, std::optional<std::chrono::milliseconds> timeout) {
  auto& client = this->client();
  return client.scope().run([&client, roomId = id, isTyping, timeout]() -> Future<void> {
    // The own id is looked up when the task runs, not when setTyping is called.
    co_await client.setTyping(requireUserId(client), roomId, isTyping, timeout);
  });
}

std::vector<User> Room::typingUsers() const {
  std::vector<User> users;
  const auto typing = ephemerals.find("m.typing");
  if (typing == ephemerals.end() || !typing->second.content.is_object()) return users;
  const auto ids = typing->second.content.find("user_ids");
  if (ids == typing->second.content.end() || !ids->is_array()) return users;
  for (const auto& userId : *ids) {
    // Entries that are not text are skipped one by one, so a malformed id does not hide the other
    // typing users. The own id is not filtered out.
    if (userId.is_string()) users.push_back(unsafeGetUserFromMemoryOrFallback(userId.get<std::string>()));
  }
  return users;
}

}  // namespace matrix
