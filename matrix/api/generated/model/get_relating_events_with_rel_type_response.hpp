#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/matrix_event.hpp"

namespace matrix {

// One page of the events that relate to an event by one relation type.
struct GetRelatingEventsWithRelTypeResponse {
  std::vector<MatrixEvent> chunk{};              // "chunk"
  std::optional<std::string> nextBatch{};        // "next_batch": none on the last page
  std::optional<std::string> prevBatch{};        // "prev_batch"
  std::optional<std::int64_t> recursionDepth{};  // "recursion_depth"

  static GetRelatingEventsWithRelTypeResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
