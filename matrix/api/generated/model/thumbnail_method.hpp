#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// How a server makes a thumbnail. The wire string is the member's name.
enum class ThumbnailMethod {
  scale,  // "scale"
};

std::string_view wire(ThumbnailMethod value);
// "ThumbnailMethod.scale".
std::string toString(ThumbnailMethod value);
// The member with exactly this wire string, or nothing.
template <>
std::optional<ThumbnailMethod> fromWire<ThumbnailMethod>(std::string_view text);

}  // namespace matrix
