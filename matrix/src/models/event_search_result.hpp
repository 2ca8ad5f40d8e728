#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/event.hpp"

namespace matrix {

// One step of Room::searchEvents. The caller passes `nextBatch` to the next
// call and stops when it is none.
struct EventSearchResult {
  std::vector<Event> events;               // the matches, newest first
  std::optional<std::string> nextBatch;    // none once the room's beginning was searched
  std::optional<Timestamp> searchedUntil;  // the oldest event searched in this step
};

}  // namespace matrix
