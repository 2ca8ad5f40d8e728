#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

// Which way history is paged from a token.
enum class Direction {
  b,  // "b": older events, back in time
  f,  // "f": newer events, forward in time
};

std::string_view wireString(Direction value);
// "Direction.b".
std::string toString(Direction value);
// The member with exactly this wire string, or nothing.
std::optional<Direction> directionFromString(std::string_view text);

}  // namespace matrix
