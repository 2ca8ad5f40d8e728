// The apply stage of sync processing: runs once the store has committed the
// answer. Nothing here awaits or fails, so an answer is applied whole.

#include <algorithm>
#include <memory>
#include <utility>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/sync/sync_pipeline.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix::sync {

std::shared_ptr<Room> RoomStaging::stage(const std::shared_ptr<Room>& room) {
  auto next = std::make_shared<Room>(room->id, room->client());
  const auto earlier = room->staged_.lock();
  next->info_ = earlier ? earlier->info_ : room->info_;
  room->staged_ = next;
  return next;
}

RoomInfo& RoomStaging::info(Room& staged) { return staged.info_; }

void RoomStaging::apply(StagedRoom& staged) {
  if (staged.isNew) return;
  auto& room = *staged.room;
  if (room.staged_.lock() == staged.next) {
    room.staged_.reset();
    room.info_ = std::move(staged.next->info_);
  } else {
    // A later answer of the same transaction builds on this copy.
    room.info_ = staged.next->info_;
  }
}

void RoomStaging::drop(StagedRoom& staged) {
  if (!staged.isNew && staged.room->staged_.lock() == staged.next) staged.room->staged_.reset();
}

namespace {

void applyRoomList(Client& client, SyncChanges& changes) {
  auto& rooms = client.rooms;
  for (const auto& [edit, room] : changes.listEdits) {
    const auto listed = std::find(rooms.begin(), rooms.end(), room);
    switch (edit) {
      case ListEdit::insertFirst:
        if (listed == rooms.end()) rooms.insert(rooms.begin(), room);
        break;
      case ListEdit::append:
        if (listed == rooms.end()) rooms.push_back(room);
        break;
      case ListEdit::remove:
        if (listed != rooms.end()) rooms.erase(listed);
        break;
    }
  }
}

// syncStream, last: the answer is moved, not copied, into the stream. An
// answer nobody receives is freed on a worker: a large one is tens of
// thousands of small blocks, allocated by the worker that read it.
void announceAnswer(Client& client, std::shared_ptr<SyncUpdate> answer) {
  if (client.syncStream.hasListener() || client.syncStream.isClosed()) {
    client.syncStream.add(std::move(*answer));
    return;
  }
  tandrel::async::spawn(
      tandrel::async::runInBackground([answer = std::move(answer)]() mutable { answer.reset(); }));
}

}  // namespace

void apply(Client& client, SyncChanges& changes) {
  // What the encryption kept aside goes first: the rooms' new events were
  // decrypted with it.
  changes.encryption.apply();
  for (auto& staged : changes.rooms) RoomStaging::apply(staged);
  applyRoomList(client, changes);
  for (auto& [userId, presence] : changes.presences) {
    client.presences.insert_or_assign(userId, std::move(presence));
  }
  for (auto& event : changes.accountData) {
    auto type = event.type;
    client.accountData.insert_or_assign(std::move(type), std::move(event));
  }
  if (changes.pushRules) client.rebuildPushruleEvaluator(*changes.pushRules);
  if (changes.resetTrackedUsers) client.resetTrackedUsers();
  for (const auto& userId : changes.trackUsers) client.trackUser(userId);
  auto& pending = client._pendingDecryption();
  if (!changes.decryptedPending.empty()) {
    std::erase_if(pending, [&](const EventPendingDecryption& entry) {
      return std::find(changes.decryptedPending.begin(), changes.decryptedPending.end(), entry.event.eventId) !=
             changes.decryptedPending.end();
    });
  }
  for (auto& entry : changes.pendingDecryption) pending.push_back(std::move(entry));
  if (changes.answer && changes.answer->toDevice) {
    std::erase_if(pending, [](const EventPendingDecryption& entry) { return entry.timedOut(); });
  }
  // 7. The room order.
  client._sortRooms();
  for (auto& staged : changes.rooms) {
    for (auto& event : staged.ephemerals) staged.room->setEphemeral(std::move(event));
  }

  // 8. The listeners, in the order the answer caused them; then one notice
  // per room, then the whole answer.
  changes.notices.fire();
  if (client.roomChangeStream.hasListener()) {
    for (const auto& staged : changes.rooms) client.roomChangeStream.add(staged.notice);
  }
  announceAnswer(client, std::move(changes.answer));
  for (auto& start : std::exchange(changes.detached, {})) start();
}

void drop(SyncChanges& changes) {
  for (auto& staged : changes.rooms) RoomStaging::drop(staged);
}

}  // namespace matrix::sync
