/*
 * Maps the two paging directions to their one-letter wire strings and back through a single
 * compile-time table.
 */
#include "matrix/api/generated/model/direction.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// Rows have no third string because the wire string and the member name are the same.
constexpr auto kDirection =
    wireEnum<Direction>("Direction", {{Direction::b, "b"}, {Direction::f, "f"}});

}  // namespace

std::string_view wire(Direction value) { return kDirection.wire(value); }

std::string toString(Direction value) { return kDirection.toString(value); }

template <>
std::optional<Direction> fromWire<Direction>(std::string_view text) {
  return kDirection.fromWire(text);
}

}  // namespace matrix
