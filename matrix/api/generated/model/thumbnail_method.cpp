#include "matrix/api/generated/model/thumbnail_method.hpp"

namespace matrix {

std::string_view wireString(ThumbnailMethod value) {
  switch (value) {
    case ThumbnailMethod::scale: return "scale";
  }
  return "";
}

std::string toString(ThumbnailMethod value) {
  switch (value) {
    case ThumbnailMethod::scale: return "ThumbnailMethod.scale";
  }
  return "ThumbnailMethod.?";
}

std::optional<ThumbnailMethod> thumbnailMethodFromString(std::string_view text) {
  for (const auto value : {ThumbnailMethod::scale}) {
    if (wireString(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace matrix
