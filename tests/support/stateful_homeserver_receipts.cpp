/*
 * Records receipts in one shared list and turns them into sync data on demand. The two POST
 * handlers and set() append entries, giving each entry its own position from bumpStream(), and
 * call changed() afterwards. The sync section then reads the list twice over: entries newer than
 * the client's position become m.receipt events, while the user's own entries, old ones included,
 * decide the unread counts. Entries stay in the order they were added, and the readers rely on
 * that.
 */
#include "tests/support/stateful_homeserver_receipts.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace tandrel::testing {
namespace {

using nlohmann::json;

// The last m.room.member event of the user wins, so a join followed by a leave gives "leave". A
// user without such an event gives an empty string, which the callers' comparison with "join"
// treats as not joined. A member event must have a content object.
std::string membership(const std::vector<json>& timeline, const std::string& userId) {
  std::string found;
  for (const auto& event : timeline) {
    if (event.value("type", "") == "m.room.member" && event.value("state_key", "") == userId) {
      found = event["content"].value("membership", "leave");
    }
  }
  return found;
}

// Messages from others after the user's own newest event and own receipt.
std::int64_t unreadCount(const std::vector<json>& timeline, const std::string& userId,
                         const std::optional<std::string>& readUpTo) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    // Own events and the receipted event each move the start past themselves, and the later one
    // decides. With an own event at index 2 and the receipt at index 4 of 7 events, from ends as 5
    // and just indexes 5 and 6 can count. A receipted event that is not in the timeline moves
    // nothing.
    if (timeline[i].value("sender", "") == userId || timeline[i].value("event_id", "") == readUpTo) from = i + 1;
  }
  std::int64_t count = 0;
  for (std::size_t i = from; i < timeline.size(); ++i) {
    const auto type = timeline[i].value("type", "");
    if (timeline[i].value("sender", "") != userId && (type == "m.room.message" || type == "m.room.encrypted")) ++count;
  }
  return count;
}

void addReceipts(StatefulHomeserver& hs, const FakeReceipts::Receipts& receipts, const FakeSession& session,
                 std::optional<std::int64_t> since, json& answer) {
  std::map<std::string, json> fresh;                // room id -> m.receipt content
  std::map<std::string, std::string> ownReadUpTo;  // room id -> the user's newest receipted event
  for (const auto& receipt : receipts) {
    // Must come before the since check: an old own receipt still bounds the unread count. The
    // entry added last wins, even if its event is older in the timeline.
    if (receipt.userId == session.userId) ownReadUpTo[receipt.roomId] = receipt.eventId;
    // The position itself was already delivered: since 7 skips an entry at 7 and passes one at 8.
    // Without since, old entries pass too.
    if (since && receipt.stream <= *since) continue;
    fresh[receipt.roomId][receipt.eventId][receipt.type][receipt.userId] = {{"ts", receipt.ts}};
  }
  for (const auto& [roomId, content] : fresh) {
    const auto timeline = hs.timeline(FakeRoom{roomId});
    if (membership(timeline, session.userId) != "join") continue;
    // Creates the room's entry if it is missing, so a receipt alone is enough to put a joined room
    // into the answer.
    auto& entry = answer["rooms"]["join"][roomId];
    entry["ephemeral"]["events"].push_back({{"type", "m.receipt"}, {"content", content}});
  }
  // Looked up with contains() first, because operator[] would add empty members to an answer that
  // has no joined rooms.
  if (!answer.contains("rooms") || !answer["rooms"].contains("join")) return;
  for (auto& [roomId, entry] : answer["rooms"]["join"].items()) {
    const auto own = ownReadUpTo.find(roomId);
    if (own == ownReadUpTo.end()) continue;
    entry["unread_notifications"] = {
        {"notification_count", unreadCount(hs.timeline(FakeRoom{roomId}), session.userId, own->second)},
        {"highlight_count", 0}};
  }
}

}  // namespace

FakeReceipts::FakeReceipts(StatefulHomeserver& server) : server_(server) {
  server.addEndpoint("POST", kPath, StatefulHomeserver::Auth::required,
                     [&server, receipts = receipts_](FakeCall& call) {
                       const auto& roomId = call.args.at(0);
                       const auto timeline = server.timeline(FakeRoom{roomId});
                       // Checked before anything is stored, so a refused receipt takes no stream
                       // position.
                       if (membership(timeline, call.session.userId) != "join") {
                         return StatefulHomeserver::error(403, "M_FORBIDDEN", "You are not in the room " + roomId);
                       }
                       // The wildcards of kPath give room, type, event in that order, hence index
                       // 2 before index 1.
                       receipts->push_back({server.bumpStream(), roomId, call.session.userId, call.args.at(2),
                                            call.args.at(1), 0});
                       server.changed();
                       return Answer::json(200, json::object());
                     });
  // The fully-read marker is the client's own; its receipts count as sent.
  server.addEndpoint("POST", kReadMarkersPath, StatefulHomeserver::Auth::required,
                     [&server, receipts = receipts_](FakeCall& call) {
                       const auto& roomId = call.args.at(0);
                       if (membership(server.timeline(FakeRoom{roomId}), call.session.userId) != "join") {
                         return StatefulHomeserver::error(403, "M_FORBIDDEN", "You are not in the room " + roomId);
                       }
                       // A body with both types adds two entries. The private one comes second, so
                       // its event is the one the unread count uses.
                       for (const char* type : {"m.read", "m.read.private"}) {
                         if (call.body.is_object() && call.body.contains(type) && call.body[type].is_string()) {
                           receipts->push_back({server.bumpStream(), roomId, call.session.userId,
                                                call.body[type].get<std::string>(), type, 0});
                         }
                       }
                       server.changed();
                       return Answer::json(200, json::object());
                     });
  server.addSyncSection([&server, receipts = receipts_](const FakeSession& session, std::optional<std::int64_t> since,
                                                        json& answer) {
    addReceipts(server, *receipts, session, since, answer);
  });
}

// Skips the membership check of the endpoints, so a test can set a receipt for a user who has not
// joined.
void FakeReceipts::set(const FakeRoom& room, const FakeUser& user, const std::string& eventId,
                       const std::string& type) {
  receipts_->push_back({server_.bumpStream(), room.id, user.id, eventId, type, 0});
  server_.changed();
}

}  // namespace tandrel::testing
