#pragma once

#include <cstddef>

#include "matrix/src/utils/bytes.hpp"

namespace matrix {

// `count` bytes from the process's cryptographically secure generator.
// Throws OpenSslException when the generator fails.
Bytes secureRandomBytes(std::size_t count);

}  // namespace matrix
