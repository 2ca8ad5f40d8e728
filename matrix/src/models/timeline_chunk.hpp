#pragma once

#include <string>
#include <vector>

#include "matrix/src/event.hpp"

namespace matrix {

// A window of a room's events with the tokens to page from its two ends.
struct TimelineChunk {
  std::string prevBatch;      // older events from here; "" when there is none
  std::string nextBatch;      // newer events from here; "" at the live end
  std::vector<Event> events;  // newest first
};

}  // namespace matrix
