#pragma once

#include <stdexcept>

namespace matrix {

// Bytes or text that are not in the expected format: not UTF-8, not in the
// announced charset, not JSON.
class FormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace matrix
