#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "matrix/src/utils/bytes.hpp"

// The primitives of the secret storage, key export, key backup and SAS work,
// on OpenSSL. Each throws OpenSslException when libcrypto fails, and
// OlmException before initOlmLibrary.
namespace matrix::olm {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> input);

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);

// AES-256-CTR with `iv` as the whole 16-byte counter block; the same call
// decrypts.
Bytes aes256Ctr(std::span<const std::uint8_t> input, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, 16> iv);

// PBKDF2 with HMAC-SHA-512, the "m.pbkdf2" derivation: `length` bytes from
// the passphrase's UTF-8 bytes and the salt. Throws std::invalid_argument for
// an iteration count below 1 or above what libcrypto takes.
Bytes pbkdf2Sha512(std::string_view passphrase, std::span<const std::uint8_t> salt, std::int64_t iterations,
                   std::size_t length);

// HKDF with SHA-256; an empty salt stands for 32 zero bytes.
Bytes hkdfSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt, std::string_view info,
                 std::size_t length);

// Whether two MACs are equal, in time that does not depend on where they
// differ; inputs of different lengths are simply unequal.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace matrix::olm
