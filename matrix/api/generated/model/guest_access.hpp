#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

enum class GuestAccess { canJoin, forbidden };

// The wire string: "can_join", "forbidden".
std::string_view wireString(GuestAccess value);
// "GuestAccess.<name>".
std::string toString(GuestAccess value);
// The member with this wire string, or nothing.
std::optional<GuestAccess> guestAccessFromString(std::string_view text);

}  // namespace matrix
