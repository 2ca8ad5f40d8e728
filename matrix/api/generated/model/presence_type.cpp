/*
 * Converts presence states to and from their wire strings, using one table for all lookups.
 */
#include "matrix/api/generated/model/presence_type.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kPresenceType =
    wireEnum<PresenceType>("PresenceType", {{PresenceType::offline, "offline"},
                                            {PresenceType::online, "online"},
                                            {PresenceType::unavailable, "unavailable"}});

}  // namespace

std::string_view wire(PresenceType type) { return kPresenceType.wire(type); }

std::string toString(PresenceType type) { return kPresenceType.toString(type); }

// Overloads cannot differ by return type alone, so callers name the enum, as in
// fromWire<PresenceType>("online"), which gives PresenceType::online.
template <>
std::optional<PresenceType> fromWire<PresenceType>(std::string_view text) {
  return kPresenceType.fromWire(text);
}

}  // namespace matrix
