#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "matrix/api/generated/model/membership.hpp"
#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/receipts.hpp"

namespace matrix {

// What sync writes of one room, as one value. A room hands it out read-only;
// the sync pipeline builds the next value beside it and swaps it in once the
// store has committed the answer, so a refused answer leaves it as it was.
struct RoomInfo {
  // type -> state key -> event (an Event, a stripped invite-state event or a User).
  using StateMap =
      std::map<std::string, std::map<std::string, std::shared_ptr<StrippedStateEvent>>>;

  Membership membership = Membership::join;
  std::int64_t notificationCount = 0;
  std::int64_t highlightCount = 0;
  std::optional<std::string> prevBatch;
  RoomSummary summary;
  StateMap states;
  std::map<std::string, BasicEvent> accountData;
  std::optional<Event> lastEvent;
  LatestReceiptState receiptState;
  // True until the state events that are not important were loaded.
  bool partial = true;

  std::shared_ptr<StrippedStateEvent> getState(const std::string& type,
                                               const std::string& stateKey = "") const;
  // Keeps a state event of room `roomId` under its type and state key.
  // Events of another room and events without a state key are refused with
  // a log line; false then.
  bool setState(const std::string& roomId, std::shared_ptr<StrippedStateEvent> event);
};

// A change of a room's state made by the room's own actions.
using RoomEdit = std::function<void(RoomInfo&)>;
// Changes by room id that a made-up answer makes together with its events.
using LocalRoomEdits = std::map<std::string, RoomEdit>;

}  // namespace matrix
