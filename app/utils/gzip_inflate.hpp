#pragma once

// Inflating gzip data from outside within a bound: a small download can
// inflate to gigabytes, so the output is cut off at the limit.

#include <cstddef>
#include <stdexcept>

#include "matrix/src/utils/bytes.hpp"

namespace tandrel::app {

// Remote gzip data is never inflated past this.
inline constexpr std::size_t kMaxInflatedSize = 10 * 1024 * 1024;

// The data inflates to more than the limit.
class GzipTooLargeException : public std::length_error {
 public:
  GzipTooLargeException() : std::length_error("The gzip data inflates past its limit") {}
};

// Whether the bytes start like gzip data (0x1F 0x8B).
bool looksLikeGzip(const matrix::Bytes& bytes);

// The inflated bytes. Throws GzipTooLargeException as soon as the output
// passes `limit`, and std::runtime_error for data that is no gzip or ends early.
matrix::Bytes inflateGzip(const matrix::Bytes& bytes, std::size_t limit = kMaxInflatedSize);

}  // namespace tandrel::app
