/*
 * Turns Ed25519 and Curve25519 values between unpadded base64 and fixed-size byte arrays, and
 * checks signatures through libolm. Length and encoding are checked once, on the way in, so the
 * other methods can work on the arrays without checking again.
 */
#include "matrix/encryption/olm/keys.hpp"

#include <algorithm>

#include "matrix/encryption/olm/olm_support.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

// N is the decoded size: 32 bytes come from 43 characters, 64 from 86. The copy reads exactly N
// bytes and relies on keyBytes having refused any other length.
template <std::size_t N>
std::array<std::uint8_t, N> decoded(std::string_view text, const char* call) {
  requireOlmLibrary(call);
  const auto bytes = keyBytes(text, N, call);
  std::array<std::uint8_t, N> result{};
  std::copy(bytes.data(), bytes.data() + N, result.begin());
  return result;
}

}  // namespace

Curve25519PublicKey Curve25519PublicKey::fromBase64(std::string_view text) {
  Curve25519PublicKey key;
  key.bytes_ = decoded<32>(text, "Curve25519PublicKey");
  return key;
}

Curve25519PublicKey Curve25519PublicKey::fromBytes(std::span<const std::uint8_t, 32> bytes) {
  requireOlmLibrary("Curve25519PublicKey");
  Curve25519PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::string Curve25519PublicKey::toBase64() const { return encodeBase64Unpadded(bytes_); }

Ed25519Signature Ed25519Signature::fromBase64(std::string_view text) {
  Ed25519Signature signature;
  signature.bytes_ = decoded<64>(text, "Ed25519Signature");
  return signature;
}

std::string Ed25519Signature::toBase64() const { return encodeBase64Unpadded(bytes_); }

Ed25519PublicKey Ed25519PublicKey::fromBase64(std::string_view text) {
  Ed25519PublicKey key;
  key.bytes_ = decoded<32>(text, "Ed25519PublicKey");
  return key;
}

std::string Ed25519PublicKey::toBase64() const { return encodeBase64Unpadded(bytes_); }

// Returning normally means the signature matches; a mismatch is an exception, not a result to
// test. Each call uses its own utility object, which also holds libolm's error for check to read.
void Ed25519PublicKey::verify(std::string_view message, const Ed25519Signature& signature) const {
  OlmHandle<OlmUtility> utility(olm_utility_size(), olm_utility, olm_clear_utility);
  const auto key = toBase64();
  // libolm decodes the signature's text in place.
  auto signatureText = signature.toBase64();
  check(utility.get(),
        olm_ed25519_verify(utility.get(), key.data(), key.size(), message.data(), message.size(), signatureText.data(),
                           signatureText.size()),
        "olm_ed25519_verify");
}

}  // namespace matrix::olm
