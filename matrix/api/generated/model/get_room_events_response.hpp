#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/matrix_event.hpp"

namespace matrix {

// One page of a room's messages.
struct GetRoomEventsResponse {
  std::vector<MatrixEvent> chunk{};                 // "chunk", in the direction asked for
  std::optional<std::string> end{};                 // "end": none when there is nothing more
  std::string start{};                              // "start"
  std::optional<std::vector<MatrixEvent>> state{};  // "state": members the chunk needs

  // TypeError when a required key is missing or an event cannot be read.
  static GetRoomEventsResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
