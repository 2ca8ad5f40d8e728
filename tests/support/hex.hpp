#pragma once

#include <cstdint>
#include <string>

#include "matrix/src/utils/bytes.hpp"

namespace tandrel::testing {

// The bytes of a hex text as test vectors spell them.
inline matrix::Bytes fromHex(const std::string& hex) {
  matrix::Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace tandrel::testing
