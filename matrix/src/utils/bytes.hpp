/*
 * Turns text into bytes and back one char at a time, without any encoding check; embedded zero
 * bytes survive.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace matrix {

// Raw bytes: bodies, files, keys.
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace matrix
