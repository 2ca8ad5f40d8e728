#include "matrix/api/generated/model/direction.hpp"

namespace matrix {

std::string_view wireString(Direction value) {
  switch (value) {
    case Direction::b: return "b";
    case Direction::f: return "f";
  }
  return "";
}

std::string toString(Direction value) {
  switch (value) {
    case Direction::b: return "Direction.b";
    case Direction::f: return "Direction.f";
  }
  return "Direction.?";
}

std::optional<Direction> directionFromString(std::string_view text) {
  for (const auto value : {Direction::b, Direction::f}) {
    if (wireString(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace matrix
