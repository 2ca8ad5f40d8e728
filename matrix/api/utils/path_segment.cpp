/*
 * Both functions share one check on unescaped text, made before encoding or after decoding.
 */
#include "matrix/api/utils/path_segment.hpp"

#include <algorithm>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

namespace {

void refuseDotSegment(std::string_view segment) {
  if (segment == "." || segment == "..") {
    throw PathSegmentError("\"" + std::string(segment) + "\" cannot be a path segment");
  }
}

}  // namespace

std::string pathSegment(std::string_view value) {
  refuseDotSegment(value);
  return Uri::encodeComponent(value);
}

void refuseDotSegments(std::string_view path) {
  std::size_t start = 0;
  // With `<=`, the empty piece after a trailing slash is checked too; "a/b" gives [0,1) and [2,3),
  // then start is 4 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    refuseDotSegment(Uri::decodeComponent(path.substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace matrix
