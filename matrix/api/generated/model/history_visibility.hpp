#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

enum class HistoryVisibility { invited, joined, shared, worldReadable };

// The wire string: "invited", "joined", "shared", "world_readable".
std::string_view wireString(HistoryVisibility value);
// "HistoryVisibility.<name>".
std::string toString(HistoryVisibility value);
// The member with this wire string, or nothing.
std::optional<HistoryVisibility> historyVisibilityFromString(std::string_view text);

}  // namespace matrix
