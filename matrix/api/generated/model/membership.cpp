#include "matrix/api/generated/model/membership.hpp"

namespace matrix {

std::string_view wireString(Membership value) {
  switch (value) {
    case Membership::ban: return "ban";
    case Membership::invite: return "invite";
    case Membership::join: return "join";
    case Membership::knock: return "knock";
    case Membership::leave: return "leave";
  }
  return "";
}

std::string toString(Membership value) {
  switch (value) {
    case Membership::ban: return "Membership.ban";
    case Membership::invite: return "Membership.invite";
    case Membership::join: return "Membership.join";
    case Membership::knock: return "Membership.knock";
    case Membership::leave: return "Membership.leave";
  }
  return "Membership.?";
}

std::optional<Membership> membershipFromString(std::string_view text) {
  for (const auto value : {Membership::ban, Membership::invite, Membership::join, Membership::knock, Membership::leave}) {
    if (wireString(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace matrix
