/*
 * Sorts a numeric level into a role and prints roles.
 */
#include "matrix/src/models/power_level.hpp"

#include <array>

namespace matrix {

PowerLevelRole powerLevelRoleOf(std::int64_t level) {
  // Tested first, since 2^53 - 1 would otherwise pass both limits and come out as admin.
  if (level == PowerLevel::owner) return PowerLevelRole::owner;
  if (level < 50) return PowerLevelRole::user;
  if (level < 100) return PowerLevelRole::moderator;
  return PowerLevelRole::admin;
}

std::string toString(PowerLevelRole role) {
  // Indexed by the enumerator's value, so the names must keep the enum's order.
  static constexpr std::array<const char*, 4> names = {"user", "moderator", "admin", "owner"};
  return std::string("PowerLevelRole.") + names.at(static_cast<std::size_t>(role));
}

}  // namespace matrix
