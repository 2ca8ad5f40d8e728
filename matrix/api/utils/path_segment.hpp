#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace matrix {

// A path parameter that cannot stay one segment of its path.
class PathSegmentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `value` escaped as one path segment (Uri::encodeComponent). "." and ".."
// are refused with PathSegmentError: address resolution removes such a
// segment, with the one before it, even when its dots are escaped, so the
// request would reach another endpoint.
std::string pathSegment(std::string_view value);

// The same refusal for a path already escaped: PathSegmentError when a
// segment of `path` decodes to "." or "..".
void refuseDotSegments(std::string_view path);

}  // namespace matrix
