#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

// The membership of a room or of a member.
enum class Membership {
  ban,     // "ban"
  invite,  // "invite"
  join,    // "join"
  knock,   // "knock"
  leave,   // "leave"
};

std::string_view wireString(Membership value);
// "Membership.ban".
std::string toString(Membership value);
// The member with exactly this wire string, or nothing.
std::optional<Membership> membershipFromString(std::string_view text);

}  // namespace matrix
