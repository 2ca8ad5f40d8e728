#pragma once

#include <string>
#include <vector>

namespace matrix {

// One "m.space.child" state event of a space. An entry without `via` counts
// as removed and is never handed out.
struct SpaceChild {
  std::string roomId;            // the state key
  std::vector<std::string> via;  // servers to join through
  std::string order;             // "" when the content names none

  bool operator==(const SpaceChild&) const = default;
};

// One "m.space.parent" state event of a room.
struct SpaceParent {
  std::string roomId;  // the state key
  std::vector<std::string> via;

  bool operator==(const SpaceParent&) const = default;
};

}  // namespace matrix
