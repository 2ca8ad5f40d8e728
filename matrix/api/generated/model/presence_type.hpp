#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

enum class PresenceType { offline, online, unavailable };

// The wire string: "offline", "online", "unavailable".
std::string_view wireString(PresenceType type);
// "PresenceType.<name>".
std::string toString(PresenceType type);
// The member with this wire string, or nothing.
std::optional<PresenceType> presenceTypeFromString(std::string_view text);

}  // namespace matrix
