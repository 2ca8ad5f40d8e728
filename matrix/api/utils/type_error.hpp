#pragma once

#include <stdexcept>
#include <string>

namespace matrix {

// A JSON value that a record needs is missing or of the wrong kind.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace matrix
