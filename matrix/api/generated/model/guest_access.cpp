/*
 * Converts guest access settings to and from their wire strings, with one constant table behind
 * all three functions.
 */
#include "matrix/api/generated/model/guest_access.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// The third text gives the member name where it differs from the wire string: canJoin is
// "can_join" but prints as "GuestAccess.canJoin".
constexpr auto kGuestAccess = wireEnum<GuestAccess>(
    "GuestAccess",
    {{GuestAccess::canJoin, "can_join", "canJoin"}, {GuestAccess::forbidden, "forbidden"}});

}  // namespace

std::string_view wire(GuestAccess value) { return kGuestAccess.wire(value); }

std::string toString(GuestAccess value) { return kGuestAccess.toString(value); }

template <>
std::optional<GuestAccess> fromWire<GuestAccess>(std::string_view text) {
  return kGuestAccess.fromWire(text);
}

}  // namespace matrix
