#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// One entry of a new room's initial state. It carries no state key: every
// initial state event goes with the server's default, the empty one.
struct StateEvent {
  nlohmann::json content;  // an object
  std::string type;        // such as "m.room.encryption"

  static constexpr auto fields =
      record::fields("StateEvent", record::required("content", &StateEvent::content),
                     record::required("type", &StateEvent::type));

  bool operator==(const StateEvent&) const = default;
};

}  // namespace matrix
