#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix::encryption {

// What the encryption changes while one sync answer is collected. Its rows
// go into the answer's store transaction like every other write; what it
// keeps in memory (a ratchet that moved on, a new session) waits here and
// is swapped in only once that transaction has committed, so a refused
// answer leaves sessions and store as they were and its retry decrypts
// again.
class SessionChanges {
 public:
  // Runs after the commit, before the rooms take their new state.
  void onCommit(std::function<void()> apply) { committed_.push_back(std::move(apply)); }
  bool empty() const { return committed_.empty(); }
  void apply() {
    for (auto& change : committed_) change();
    committed_.clear();
  }

 private:
  std::vector<std::function<void()>> committed_;
};

// Where the encryption sits in the processing of a sync answer. The client
// calls these doors in the answer's fixed order, inside its store
// transaction, and applies nothing they gave before that commits.
class SyncEncryption {
 public:
  virtual ~SyncEncryption() = default;

  // The to-device step, first: decrypts and dispatches the answer's
  // to-device events (room keys are stored before the rooms are handled)
  // and gives them as the listeners see them.
  virtual tandrel::async::Future<std::vector<ToDeviceEvent>> handleToDeviceEvents(
      std::vector<ToDeviceEvent> events, SessionChanges& changes) = 0;

  // In the joined- and left-room steps, before an "m.room.encrypted" event
  // reaches room state or the store: the event decrypted, or as it came when
  // it cannot be (then it is queued for a later try). `live` is false for
  // history pages.
  virtual tandrel::async::Future<MatrixEvent> decryptRoomEvent(std::string roomId,
                                                               MatrixEvent event, bool live,
                                                               SessionChanges& changes) = 0;

  // Each room event of the joined, left and invited steps but history,
  // after its decryption and once its room has taken it.
  virtual void handleRoomEvent(const std::string& /*roomId*/, const MatrixEvent& /*event*/,
                               SessionChanges& /*changes*/) {}

  // The device-list step: who changed or left, for the tracked device keys.
  virtual tandrel::async::Future<void> handleDeviceLists(DeviceListsUpdate deviceLists,
                                                         SessionChanges& changes) = 0;

  // The one-time-key step: the server's counts (none in an answer without
  // them) and the unused fallback key types; the upkeep starts detached
  // once the answer is committed.
  virtual void handleOneTimeKeyCounts(std::optional<std::map<std::string, std::int64_t>> counts,
                                      std::optional<std::vector<std::string>> fallbackKeyTypes,
                                      SessionChanges& changes) = 0;

  // Last, in every answer (made-up ones too): what the encryption starts
  // once an answer is in starts from the changes' commit.
  virtual void handleAnswerProcessed(SessionChanges& /*changes*/) {}

  // The most one-time keys the account holds: a made-up answer reports this
  // full count, so it never causes an upload.
  virtual std::int64_t maxNumberOfOneTimeKeys() const = 0;

  // Before an answer's transaction begins: waits until no send addresses
  // the devices with these identity keys (those its to-device messages come
  // from) and holds them; the processing ends with the release it gives.
  // Taken before the transaction, as a send takes the lock before its own:
  // the other way round each would wait for the other.
  using Release = std::function<void()>;
  virtual tandrel::async::Future<Release> holdDevices(std::vector<std::string> /*identityKeys*/) {
    co_return Release([] {});
  }
};

}  // namespace matrix::encryption
