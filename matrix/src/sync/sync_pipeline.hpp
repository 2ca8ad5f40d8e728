#pragma once

#include <memory>
#include <optional>

#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/room_info.hpp"
#include "matrix/src/sync/sync_changes.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace matrix::sync {

// One answer in three stages. `collect` runs the steps in their fixed order
// (to-device, joined, left and invited rooms, presence, account data, device
// lists, one-time-key counts) and gives the change set: it writes to the
// store (inside the caller's transaction) and to copies of the rooms, never
// to the client. Once the store has committed, `apply` swaps the rooms' new
// state in, edits and sorts the room list and fires the listeners in the
// order the answer caused them, syncStream last. A change set that is not
// applied is dropped with `drop`.
tandrel::async::Future<std::shared_ptr<SyncChanges>> collect(std::shared_ptr<Client> client,
                                                              std::shared_ptr<SyncUpdate> answer,
                                                              std::optional<Direction> direction,
                                                              LocalRoomEdits edits);
void apply(Client& client, SyncChanges& changes);
void drop(SyncChanges& changes);

}  // namespace matrix::sync
