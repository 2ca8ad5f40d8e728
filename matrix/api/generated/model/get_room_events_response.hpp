#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// One page of a room's messages.
struct GetRoomEventsResponse {
  std::vector<MatrixEvent> chunk{};                 // in the direction asked for
  std::optional<std::string> end{};                 // none when there is nothing more
  std::string start{};
  std::optional<std::vector<MatrixEvent>> state{};  // members the chunk needs

  static constexpr auto fields = record::fields(
      "GetRoomEventsResponse", record::required("chunk", &GetRoomEventsResponse::chunk),
      record::optional("end", &GetRoomEventsResponse::end),
      record::required("start", &GetRoomEventsResponse::start),
      record::optional("state", &GetRoomEventsResponse::state));
};

}  // namespace matrix
