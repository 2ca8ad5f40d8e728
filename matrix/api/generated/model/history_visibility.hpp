#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class HistoryVisibility { invited, joined, shared, worldReadable };

// The wire string: "invited", "joined", "shared", "world_readable".
std::string_view wire(HistoryVisibility value);
// "HistoryVisibility.<name>".
std::string toString(HistoryVisibility value);
// The member with this wire string, or nothing.
template <>
std::optional<HistoryVisibility> fromWire<HistoryVisibility>(std::string_view text);

}  // namespace matrix
