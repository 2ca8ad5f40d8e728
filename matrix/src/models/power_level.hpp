#pragma once

#include <cstdint>
#include <string>

namespace matrix {

struct PowerLevel {
  // Creators of rooms of version 12 and above stand above every level a
  // power-levels event can give: the largest integer JSON carries exactly.
  static constexpr std::int64_t owner = 9007199254740991;  // 2^53 - 1
};

// How screens label a member's level; in this order.
enum class PowerLevelRole { user, moderator, admin, owner };

// owner for exactly PowerLevel::owner; else user below 50, moderator below
// 100, admin from 100 up.
PowerLevelRole powerLevelRoleOf(std::int64_t level);

// "PowerLevelRole.admin".
std::string toString(PowerLevelRole role);

}  // namespace matrix
