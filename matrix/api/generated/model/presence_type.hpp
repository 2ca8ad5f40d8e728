#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class PresenceType { offline, online, unavailable };

// The wire string: "offline", "online", "unavailable".
std::string_view wire(PresenceType type);
// "PresenceType.<name>".
std::string toString(PresenceType type);
// The member with this wire string, or nothing.
template <>
std::optional<PresenceType> fromWire<PresenceType>(std::string_view text);

}  // namespace matrix
