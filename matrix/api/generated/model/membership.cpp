/*
 * Ties membership states to their wire strings for writing, printing and parsing.
 */
#include "matrix/api/generated/model/membership.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// Member names and wire strings are the same here, so no row carries a third text. A new member
// needs its own row, as the functions below consult nothing but this table.
constexpr auto kMembership = wireEnum<Membership>("Membership", {{Membership::ban, "ban"},
                                                                 {Membership::invite, "invite"},
                                                                 {Membership::join, "join"},
                                                                 {Membership::knock, "knock"},
                                                                 {Membership::leave, "leave"}});

}  // namespace

std::string_view wire(Membership value) { return kMembership.wire(value); }

std::string toString(Membership value) { return kMembership.toString(value); }

template <>
std::optional<Membership> fromWire<Membership>(std::string_view text) {
  return kMembership.fromWire(text);
}

}  // namespace matrix
