#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/encryption/doors/sync_encryption.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/room_info.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/event_update.hpp"

namespace matrix {

class Client;
class Room;

// What one processed answer changed in one room: one notice per room per
// answer, after the answer was applied (Client::roomChangeStream).
struct RoomChangeNotice {
  std::string roomId;
  bool added = false;    // entered the room list
  bool removed = false;  // left the room list
  bool membership = false;
  bool counts = false;  // notification or highlight count
  bool summary = false;
  bool state = false;
  bool timeline = false;  // new events (live or history)
  bool lastEvent = false;
  bool receipts = false;
  bool accountData = false;
  bool ephemerals = false;
};

// A timeline event still encrypted after its decryption, waiting five
// minutes at most for its room key.
struct EventPendingDecryption {
  tandrel::async::TimePoint added;
  std::string roomId;
  MatrixEvent event;
  bool timedOut() const;
};

namespace sync {

// The listener calls of one answer, made once it is applied, in the order
// the answer caused them. A stream nobody listens to while the answer is
// collected only remembers its last value: one copy instead of one per event.
class Notices {
 public:
  template <class T>
  void add(tandrel::async::CachedStreamController<T>& stream, T value) {
    if (stream.hasListener() || stream.isClosed()) {
      inOrder_.push_back([&stream, value = std::move(value)]() mutable {
        stream.add(std::move(value));
      });
    } else {
      slot(stream).value = std::move(value);
    }
  }
  // The same for a value the answer keeps anyway: copied when it is fired.
  template <class T>
  void addShared(tandrel::async::CachedStreamController<T>& stream,
                 std::shared_ptr<const T> value) {
    if (stream.hasListener() || stream.isClosed()) {
      inOrder_.push_back([&stream, value = std::move(value)] { stream.add(*value); });
    } else {
      auto& remembered = slot(stream);
      remembered.value.reset();
      remembered.shared = std::move(value);
    }
  }
  void add(std::function<void()> notice) { inOrder_.push_back(std::move(notice)); }
  void fire() {
    for (auto& [stream, remembered] : std::exchange(remembered_, {})) remembered->fire();
    for (auto& notice : std::exchange(inOrder_, {})) notice();
  }

 private:
  struct Remembered {
    virtual ~Remembered() = default;
    virtual void fire() = 0;
  };
  // The last value for a stream nobody listened to: one slot per stream,
  // overwritten by each event.
  template <class T>
  struct Slot : Remembered {
    explicit Slot(tandrel::async::CachedStreamController<T>& to) : stream(to) {}
    void fire() override {
      if (value) {
        stream.remember(std::move(*value));
      } else if (shared) {
        stream.remember(*shared);
      }
    }
    tandrel::async::CachedStreamController<T>& stream;
    std::optional<T> value;
    std::shared_ptr<const T> shared;
  };
  template <class T>
  Slot<T>& slot(tandrel::async::CachedStreamController<T>& stream) {
    auto& held = remembered_[&stream];
    if (!held) held = std::make_unique<Slot<T>>(stream);
    return static_cast<Slot<T>&>(*held);
  }

  std::vector<std::function<void()>> inOrder_;
  std::unordered_map<const void*, std::unique_ptr<Remembered>> remembered_;
};

// One room the answer touches.
struct StagedRoom {
  // The room itself: listed, or new with this answer (and then not listed
  // before the answer is applied).
  std::shared_ptr<Room> room;
  // The copy the answer writes, read by the rest of the answer; for a new
  // room the room itself, which nobody else sees yet.
  std::shared_ptr<Room> next;
  bool isNew = false;
  // Set on the room after the swap: the typing one starts a timer.
  std::vector<BasicEvent> ephemerals;
  RoomChangeNotice notice;
};

enum class ListEdit { insertFirst, append, remove };

// The change set of one answer: built without touching the client, then
// committed by the store, then applied. A failed answer drops it, and with it
// everything it would have changed.
struct SyncChanges {
  std::shared_ptr<SyncUpdate> answer;
  EventUpdateType timelineType = EventUpdateType::timeline;
  bool afterFirstSync = false;

  // A deque: a staged room stays where it is while later ones are added.
  std::deque<StagedRoom> rooms;
  std::unordered_map<std::string, std::size_t> roomIndex;
  std::vector<std::pair<ListEdit, std::shared_ptr<Room>>> listEdits;

  std::vector<std::pair<std::string, CachedPresence>> presences;
  std::vector<BasicEvent> accountData;
  std::optional<nlohmann::json> pushRules;

  // The encryption's share, applied with the rest.
  encryption::SessionChanges encryption;
  // The tracked users of the device keys: computed again, then those who
  // joined or were invited into an encrypted room.
  bool resetTrackedUsers = false;
  std::vector<std::string> trackUsers;
  // Events that wait for their room key, and the ids of those it brought.
  std::vector<EventPendingDecryption> pendingDecryption;
  std::vector<std::string> decryptedPending;
  Notices notices;
  // Work started detached once the answer is applied (a last-event refresh).
  std::vector<std::function<void()>> detached;

  StagedRoom* find(const std::string& roomId) {
    const auto found = roomIndex.find(roomId);
    return found == roomIndex.end() ? nullptr : &rooms[found->second];
  }
};

// Write access to a room's state for the pipeline alone.
struct RoomStaging {
  // A copy of `room` to build its next state in: reads of the copy see what
  // the answer wrote so far. It starts from a copy an earlier answer of the
  // same transaction is still building, so answers that join one
  // transaction build on each other.
  static std::shared_ptr<Room> stage(const std::shared_ptr<Room>& room);
  static RoomInfo& info(Room& staged);
  // Swaps the staged state into its room.
  static void apply(StagedRoom& staged);
  // Forgets the copy of a dropped answer.
  static void drop(StagedRoom& staged);
};

}  // namespace sync
}  // namespace matrix
