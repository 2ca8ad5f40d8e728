#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class GuestAccess { canJoin, forbidden };

// The wire string: "can_join", "forbidden".
std::string_view wire(GuestAccess value);
// "GuestAccess.<name>".
std::string toString(GuestAccess value);
// The member with this wire string, or nothing.
template <>
std::optional<GuestAccess> fromWire<GuestAccess>(std::string_view text);

}  // namespace matrix
