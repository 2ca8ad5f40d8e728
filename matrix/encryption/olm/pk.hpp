#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/encryption/utils/secret_buffer.hpp"

namespace matrix::olm {

// An Ed25519 signing key pair of its own (the cross-signing keys).
class PkSigning {
 public:
  static PkSigning create();
  // From the 32-byte seed, unpadded or padded base64.
  static PkSigning fromPrivateKey(std::string_view privateKey);

  std::string publicKey() const { return publicKey_; }
  // The seed, unpadded base64.
  std::string privateKey() const;
  // The Ed25519 signature of `message`, unpadded base64.
  std::string sign(std::string_view message) const;

 private:
  PkSigning();
  void load(std::span<const std::uint8_t> seed);

  detail::OlmHandle<OlmPkSigning> handle_;
  std::string publicKey_;
  // libolm keeps only the expanded key, so the seed is kept beside it.
  SecretBuffer seed_;
};

// What public-key encryption gives, all unpadded base64.
struct PkMessage {
  std::string ciphertext;
  std::string mac;
  std::string ephemeralKey;

  bool operator==(const PkMessage&) const = default;
};

// Encryption to a Curve25519 public key (the online key backup).
class PkEncryption {
 public:
  explicit PkEncryption(std::string_view recipientPublicKey);

  PkMessage encrypt(std::string_view plaintext);
  // With the exact random bytes libolm takes (the ephemeral private key).
  PkMessage encrypt(std::string_view plaintext, std::span<const std::uint8_t> random);

 private:
  detail::OlmHandle<OlmPkEncryption> handle_;
};

class PkDecryption {
 public:
  static PkDecryption create();
  // From the 32-byte Curve25519 private key, unpadded or padded base64.
  static PkDecryption fromPrivateKey(std::string_view privateKey);

  std::string publicKey() const { return publicKey_; }
  // The private key, unpadded base64.
  std::string privateKey() const;
  // Throws OlmException when the MAC does not match.
  std::string decrypt(const PkMessage& message);

 private:
  PkDecryption();
  void load(std::span<const std::uint8_t> privateKey);

  detail::OlmHandle<OlmPkDecryption> handle_;
  std::string publicKey_;
};

}  // namespace matrix::olm
