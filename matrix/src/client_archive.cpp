// Client: the archive of left rooms, built anew on every load.

#include <algorithm>
#include <chrono>
#include <utility>

#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Servers cache answers to equal sync requests; a changing timeout makes
// each load a new request.
constexpr std::int64_t kArchiveTimeoutCycle = 30;

// The sync filter as JSON text. includeLeave asks the server for left rooms too, and the timeline
// limit holds each room to at most ten events.
std::string archiveFilter() {
  Filter filter;
  filter.room.includeLeave = true;
  filter.room.state.lazyLoadMembers = true;
  filter.room.timeline = StateFilter{.limit = 10};
  return record::write<nlohmann::json>(filter).dump();
}

// Builds one room from its part of the sync answer alone. The room is made first as a shared
// pointer because every event made below is tied to it.
ArchivedRoom archivedRoom(Client& client, const std::string& roomId, const LeftRoomUpdate& update) {
  Room::Fields fields;
  fields.membership = Membership::leave;
  if (update.timeline) fields.prevBatch = update.timeline->prevBatch;
  auto& accountData = fields.roomAccountData.emplace();
  for (const auto& event : update.accountData.value_or(std::vector<BasicEvent>{})) {
    // A later event of the same type replaces the earlier one, so each type is kept once.
    accountData.insert_or_assign(event.type, event);
  }
  auto room = std::make_shared<Room>(roomId, client, std::move(fields));
  for (const auto& event : update.state.value_or(std::vector<MatrixEvent>{})) {
    room->setState(std::make_shared<Event>(Event::fromMatrixEvent(event, room)));
  }

  TimelineChunk chunk;
  chunk.prevBatch = room->prev_batch.value_or("");
  if (update.timeline && update.timeline->events) {
    const auto& events = *update.timeline->events;
    // A sync timeline runs from oldest to newest, the chunk from newest to oldest: e1, e2, e3
    // becomes e3, e2, e1.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      chunk.events.push_back(Event::fromMatrixEvent(*it, room));
    }
  }
  // With the sessions in memory: an archived room is read, not followed.
  for (auto& event : chunk.events) event = room->decryptEventSync(event);
  // The chunk starts with the newest event, so the first hit is the latest one fit for a preview.
  // The search follows decryption because it goes by the event type, which decryption can change.
  const auto last = std::find_if(chunk.events.begin(), chunk.events.end(), [&](const Event& event) {
    return client.isRoomPreviewLastEvent(event.type);
  });
  if (last != chunk.events.end()) room->updateInfo([&](RoomInfo& info) { info.lastEvent = *last; });
  auto timeline = std::make_shared<Timeline>(room, std::move(chunk));
  return {std::move(room), std::move(timeline)};
}

}  // namespace

Future<std::vector<ArchivedRoom>> Client::loadArchiveWithTimeline() {
  return scope_.run([this]() -> Future<std::vector<ArchivedRoom>> {
    const auto answer = co_await sync({.filter = archiveFilter(),
                                       .setPresence = presenceForSync,
                                       .timeout = std::chrono::milliseconds(archiveCounter_)});
    // The counter moves on only after a sync that succeeded, since a failure leaves the coroutine
    // at the await. It runs from 0 to 29 milliseconds, then starts again at 0.
    archiveCounter_ = (archiveCounter_ + 1) % kArchiveTimeoutCycle;

    std::vector<ArchivedRoom> archive;
    if (answer.rooms && answer.rooms->leave) {
      for (const auto& [roomId, update] : *answer.rooms->leave) {
        archive.push_back(archivedRoom(*this, roomId, update));
      }
    }
    // A room without a last event counts as having the default timestamp, so it sorts behind rooms
    // with later times.
    const auto lastTime = [](const ArchivedRoom& archived) {
      const auto& last = archived.room->lastEvent;
      return last ? last->originServerTs : Timestamp{};
    };
    // Newest room first. Rooms with equal times keep the order in which the answer listed them.
    std::stable_sort(archive.begin(), archive.end(),
                     [&](const auto& a, const auto& b) { return lastTime(a) > lastTime(b); });
    co_return archive;
  });
}

}  // namespace matrix
