#include "matrix/api/utils/path_segment.hpp"

#include "matrix/src/utils/uri.hpp"

namespace matrix {

std::string pathSegment(std::string_view value) {
  if (value == "." || value == "..") {
    throw PathSegmentError("\"" + std::string(value) + "\" cannot be a path segment");
  }
  return Uri::encodeComponent(value);
}

}  // namespace matrix
