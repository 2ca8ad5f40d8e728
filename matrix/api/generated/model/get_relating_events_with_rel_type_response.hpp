#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// One page of the events that relate to an event by one relation type.
struct GetRelatingEventsWithRelTypeResponse {
  using R = GetRelatingEventsWithRelTypeResponse;

  std::vector<MatrixEvent> chunk{};
  std::optional<std::string> nextBatch{};  // none on the last page
  std::optional<std::string> prevBatch{};
  std::optional<std::int64_t> recursionDepth{};

  static constexpr auto fields = record::fields(
      "GetRelatingEventsWithRelTypeResponse", record::required("chunk", &R::chunk),
      record::optional("next_batch", &R::nextBatch), record::optional("prev_batch", &R::prevBatch),
      record::optional("recursion_depth", &R::recursionDepth));
};

}  // namespace matrix
