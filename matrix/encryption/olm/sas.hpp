#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix::olm {

// One side of a short-authentication-string key agreement.
class Sas {
 public:
  static Sas create();
  // With the exact random bytes libolm takes (the Curve25519 private key).
  static Sas create(std::span<const std::uint8_t> random);

  // Our ephemeral Curve25519 public key, unpadded base64.
  std::string publicKey() const;
  // Agrees on the shared secret with the other side's public key.
  void setTheirKey(std::string_view theirPublicKey);

  // HKDF-SHA-256 output of `count` bytes from the shared secret for `info`.
  Bytes generateBytes(std::string_view info, std::size_t count) const;
  // The "hkdf-hmac-sha256.v2" MAC: unpadded base64 of the HMAC-SHA-256.
  std::string calculateMac(std::string_view input, std::string_view info) const;
  // The older "hkdf-hmac-sha256" MAC, whose base64 libolm writes over its own
  // input; kept exactly as that gives it, so older peers still match.
  std::string calculateOldMac(std::string_view input, std::string_view info) const;

 private:
  Sas();

  detail::OlmHandle<OlmSAS> handle_;
};

}  // namespace matrix::olm
