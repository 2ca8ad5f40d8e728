#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "matrix/src/utils/bytes.hpp"

namespace matrix {

// Standard base64 with its padding: how a few secrets are stored.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Standard base64 with every trailing "=" removed: how keys, signatures,
// hashes and ciphertexts travel.
std::string encodeBase64Unpadded(std::span<const std::uint8_t> bytes);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without "=": the form
// of an attachment key.
std::string encodeBase64UrlUnpadded(std::span<const std::uint8_t> bytes);

// Appends "=" until the length is a multiple of 4, then decodes standard
// base64, so padded and unpadded texts both read. Unused bits of the last
// character are ignored. Throws FormatException for text that is not base64
// (another alphabet, whitespace, misplaced or too much padding).
Bytes base64decodeUnpadded(std::string_view text);

}  // namespace matrix
