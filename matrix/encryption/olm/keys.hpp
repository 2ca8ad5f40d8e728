#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace matrix::olm {

// A Curve25519 public key: 32 bytes, travelling as unpadded base64.
class Curve25519PublicKey {
 public:
  // Throws OlmException for text that is no base64 of 32 bytes.
  static Curve25519PublicKey fromBase64(std::string_view text);
  static Curve25519PublicKey fromBytes(std::span<const std::uint8_t, 32> bytes);

  std::string toBase64() const;
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  bool operator==(const Curve25519PublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// An Ed25519 signature: 64 bytes.
class Ed25519Signature {
 public:
  static Ed25519Signature fromBase64(std::string_view text);

  std::string toBase64() const;
  const std::array<std::uint8_t, 64>& bytes() const { return bytes_; }

  bool operator==(const Ed25519Signature&) const = default;

 private:
  std::array<std::uint8_t, 64> bytes_{};
};

// An Ed25519 public key: 32 bytes.
class Ed25519PublicKey {
 public:
  static Ed25519PublicKey fromBase64(std::string_view text);

  std::string toBase64() const;
  // Throws OlmException ("BAD_MESSAGE_MAC", as libolm names it) unless
  // `signature` is this key's signature of `message`.
  void verify(std::string_view message, const Ed25519Signature& signature) const;

  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

}  // namespace matrix::olm
