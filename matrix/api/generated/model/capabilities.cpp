/*
 * Converts room version stability to and from text through one shared table, so a new enum value
 * has to be added there for all three functions to know it.
 */
#include "matrix/api/generated/model/capabilities.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kStability = wireEnum<RoomVersionAvailable>(
    "RoomVersionAvailable",
    {{RoomVersionAvailable::stable, "stable"}, {RoomVersionAvailable::unstable, "unstable"}});

}  // namespace

std::string_view wire(RoomVersionAvailable stability) { return kStability.wire(stability); }

std::string toString(RoomVersionAvailable stability) { return kStability.toString(stability); }

template <>
std::optional<RoomVersionAvailable> fromWire<RoomVersionAvailable>(std::string_view text) {
  return kStability.fromWire(text);
}

}  // namespace matrix
