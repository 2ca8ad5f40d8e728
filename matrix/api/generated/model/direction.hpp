#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// Which way history is paged from a token.
enum class Direction {
  b,  // "b": older events, back in time
  f,  // "f": newer events, forward in time
};

std::string_view wire(Direction value);
// "Direction.b".
std::string toString(Direction value);
// The member with exactly this wire string, or nothing.
template <>
std::optional<Direction> fromWire<Direction>(std::string_view text);

}  // namespace matrix
