#pragma once

#include <string_view>

namespace matrix {

// Both are "v" followed by numbers joined by "." ("v1.15"). Parts one of
// them lacks count as 0, so "v1" is below "v1.15" and "v1.15.1" above it.
// A part that is no integer logs a warning and gives false.
bool isVersionGreaterThanOrEqualTo(std::string_view version, std::string_view target);

}  // namespace matrix
