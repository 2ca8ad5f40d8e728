#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class JoinRules { public_, knock, invite, private_, restricted, knockRestricted };

// The wire string: "public", "knock", "invite", "private", "restricted", "knock_restricted".
std::string_view wire(JoinRules value);
// "JoinRules.<name>".
std::string toString(JoinRules value);
// The member with this wire string, or nothing.
template <>
std::optional<JoinRules> fromWire<JoinRules>(std::string_view text);

}  // namespace matrix
