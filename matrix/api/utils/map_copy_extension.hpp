#pragma once

#include "matrix/api/utils/json_kind.hpp"

namespace matrix {

// A deep copy of a JSON value, keeping the order of keys of an ordered_json.
// JSON values are values: the copy shares nothing with the source, so a
// later change of either leaves the other as it was.
template <BasicJson Json>
Json copy(const Json& json) {
  return json;
}

}  // namespace matrix
