// Sync processing: one answer is collected into a change set inside the
// caller's store transaction and applied once that commits (matrix/src/sync/);
// here the client's entry points and the room list order.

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
#include "matrix/src/sync/sync_pipeline.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      tandrel::async::Clock::current()->now());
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

Future<void> Client::handleSync(SyncUpdate update, std::optional<Direction> direction,
                                LocalRoomEdits edits) {
  if (!update.deviceOneTimeKeysCount) {
    update.deviceOneTimeKeysCount = std::map<std::string, std::int64_t>{
        {"signed_curve25519", syncEncryption_ ? syncEncryption_->maxNumberOfOneTimeKeys() : 100}};
  }
  return _handleSync(std::move(update), direction, std::move(edits));
}

Future<void> Client::_handleSync(SyncUpdate update, std::optional<Direction> direction,
                                 LocalRoomEdits edits) {
  auto answer = std::make_shared<SyncUpdate>(std::move(update));
  auto self = shared_from_this();
  if (!database_->isInTransaction()) {
    // A made-up answer from outside a transaction gets one of its own, so
    // that it commits whole and waits for the sync loop's answer.
    auto done = database_->transaction([self, answer, direction, edits]() -> Future<void> {
      co_await self->_handleSync(std::move(*answer), direction, edits);
    });
    co_await done;
    co_return;
  }
  // Runs in the caller's zone: that is where its store transaction is.
  auto changes = co_await sync::collect(self, std::move(answer), direction, std::move(edits));
  database_->afterCommit([self, changes] { sync::apply(*self, *changes); },
                         [changes] { sync::drop(*changes); });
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
