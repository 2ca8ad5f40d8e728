#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// The membership of a room or of a member.
enum class Membership {
  ban,     // "ban"
  invite,  // "invite"
  join,    // "join"
  knock,   // "knock"
  leave,   // "leave"
};

std::string_view wire(Membership value);
// "Membership.ban".
std::string toString(Membership value);
// The member with exactly this wire string, or nothing.
template <>
std::optional<Membership> fromWire<Membership>(std::string_view text);

}  // namespace matrix
