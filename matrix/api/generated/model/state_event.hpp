#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// One entry of a new room's initial state. It carries no state key: every
// initial state event goes with the server's default, the empty one.
struct StateEvent {
  nlohmann::json content;  // "content", an object
  std::string type;        // "type", such as "m.room.encryption"

  // {"content": ..., "type": ...}.
  nlohmann::ordered_json toJson() const;

  bool operator==(const StateEvent&) const = default;
};

}  // namespace matrix
