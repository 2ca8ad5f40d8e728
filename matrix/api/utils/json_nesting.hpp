#pragma once

#include <cstddef>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {

// Copying, comparing and writing JSON values recurse once per level of
// nesting, so a record refuses values nested deeper than this: no real event
// comes near it, and a hostile one cannot exhaust the stack. parseJson marks
// such values where they are parsed; nothing walks a tree to find them.
inline constexpr std::size_t kMaxJsonNesting = 512;

// A value a record would keep is nested deeper than kMaxJsonNesting. Readers
// of many events drop only the event that throws it.
class JsonNestingError : public TypeError {
 public:
  using TypeError::TypeError;
};

}  // namespace matrix
