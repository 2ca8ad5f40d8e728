/*
 * Maps room visibility to and from its wire text through one table.
 */
#include "matrix/api/generated/model/visibility.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// Without a third string the wire text also serves toString, which keeps the underscore of
// private_ out of "Visibility.private".
constexpr auto kVisibility = wireEnum<Visibility>(
    "Visibility", {{Visibility::private_, "private"}, {Visibility::public_, "public"}});

}  // namespace

std::string_view wire(Visibility visibility) { return kVisibility.wire(visibility); }

std::string toString(Visibility visibility) { return kVisibility.toString(visibility); }

template <>
std::optional<Visibility> fromWire<Visibility>(std::string_view text) {
  return kVisibility.fromWire(text);
}

}  // namespace matrix
