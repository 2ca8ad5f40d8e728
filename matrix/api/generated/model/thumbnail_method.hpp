#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace matrix {

// How a server makes a thumbnail. The wire string is the member's name.
enum class ThumbnailMethod {
  scale,  // "scale"
};

std::string_view wireString(ThumbnailMethod value);
// "ThumbnailMethod.scale".
std::string toString(ThumbnailMethod value);
// The member with exactly this wire string, or nothing.
std::optional<ThumbnailMethod> thumbnailMethodFromString(std::string_view text);

}  // namespace matrix
