/*
 * Runs hashing, HMAC, AES-CTR, PBKDF2 and HKDF on libcrypto, with spans as input and arrays or
 * byte vectors as output. Each of these first requires initOlmLibrary, then checks any length that
 * libcrypto takes as an int, then makes the call; a failure goes through fail, which throws
 * OpenSslException with the name of the call. No state is kept between calls, and contexts are
 * freed by unique_ptr on the error paths too. The comparison at the end needs no initialisation
 * and does not throw.
 */
#include "matrix/encryption/olm/primitives.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "matrix/encryption/olm/olm_support.hpp"
#include "matrix/encryption/utils/openssl_exception.hpp"

namespace matrix::olm {
namespace {

// libcrypto reads no byte of an empty input, but some calls still refuse a
// null pointer.
const std::uint8_t noBytes = 0;

const std::uint8_t* pointer(std::span<const std::uint8_t> bytes) { return bytes.empty() ? &noBytes : bytes.data(); }

[[noreturn]] void fail(const char* call) {
  // libcrypto queues errors per thread; emptying the queue keeps this failure from being taken for
  // that of a later, unrelated call.
  ERR_clear_error();
  throw OpenSslException(call);
}

void check(int result, const char* call) {
  // Only 1 is success: libcrypto calls may report failure as 0 or as a negative number.
  if (result != 1) fail(call);
}

// libcrypto's one-shot calls take int lengths.
void checkLength(std::size_t length, const char* call) {
  // 2147483647 still passes; one more would turn negative in the cast to int that follows in the
  // callers.
  if (length > static_cast<std::size_t>(INT_MAX)) fail(call);
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> input) {
  detail::requireOlmLibrary("EVP_Digest");
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  check(EVP_Digest(pointer(input), input.size(), digest.data(), &length, EVP_sha256(), nullptr), "EVP_Digest");
  if (length != digest.size()) fail("EVP_Digest");
  return digest;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input) {
  detail::requireOlmLibrary("HMAC");
  // Only the key length is an int in HMAC; the input length is a size_t and needs no check.
  checkLength(key.size(), "HMAC");
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), pointer(key), static_cast<int>(key.size()), pointer(input), input.size(), mac.data(),
            &length) ||
      length != mac.size()) {
    fail("HMAC");
  }
  return mac;
}

// The key and iv sizes are part of the types, so a caller holding a span of run-time length must
// check it before converting. A key and iv pair must not serve two different inputs: both would be
// XORed with the same keystream. Empty input gives empty output.
Bytes aes256Ctr(std::span<const std::uint8_t> input, std::span<const std::uint8_t, 32> key,
                std::span<const std::uint8_t, 16> iv) {
  detail::requireOlmLibrary("EVP_EncryptInit_ex");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context) fail("EVP_CIPHER_CTX_new");
  check(EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), "EVP_EncryptInit_ex");
  Bytes output(input.size());
  for (std::size_t done = 0; done < input.size();) {
    // EVP_EncryptUpdate takes an int length, so long input goes in pieces of at most 1073741823
    // bytes: 3221225472 bytes take three full steps and one of 3. The context carries the counter
    // and the unused keystream across steps, so the split does not change the output.
    const auto step = std::min<std::size_t>(input.size() - done, INT_MAX / 2);
    int written = 0;
    check(EVP_EncryptUpdate(context.get(), output.data() + done, &written, input.data() + done,
                            static_cast<int>(step)),
          "EVP_EncryptUpdate");
    if (static_cast<std::size_t>(written) != step) fail("EVP_EncryptUpdate");
    done += step;
  }
  // CTR is a stream mode without padding, so nothing is held back and no final call is needed.
  return output;
}

Bytes pbkdf2Sha512(std::string_view passphrase, std::span<const std::uint8_t> salt, std::int64_t iterations,
                   std::size_t length) {
  detail::requireOlmLibrary("PKCS5_PBKDF2_HMAC");
  // Checked as 64-bit before the cast to int: 4294967297 would otherwise shrink to 1 iteration and
  // give a weak key without an error.
  if (iterations < 1 || iterations > INT_MAX) throw std::invalid_argument("PBKDF2 iteration count out of range");
  checkLength(passphrase.size(), "PKCS5_PBKDF2_HMAC");
  checkLength(salt.size(), "PKCS5_PBKDF2_HMAC");
  checkLength(length, "PKCS5_PBKDF2_HMAC");
  Bytes key(length);
  check(PKCS5_PBKDF2_HMAC(passphrase.empty() ? "" : passphrase.data(), static_cast<int>(passphrase.size()),
                          pointer(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                          static_cast<int>(length), key.data()),
        "PKCS5_PBKDF2_HMAC");
  return key;
}

Bytes hkdfSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt, std::string_view info,
                 std::size_t length) {
  detail::requireOlmLibrary("EVP_KDF_derive");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) fail("EVP_KDF_fetch");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!context) fail("EVP_KDF_CTX_new");
  // A writable array, since the parameter constructor takes a non-const char*; the length 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. With salt and info both empty the marker
  // lands at index 2; another parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters hold pointers, not copies, so the inputs must stay alive until EVP_KDF_derive
  // returns. The const_cast is there for the constructor's signature; the bytes are only read.
  params[count++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(pointer(secret)), secret.size());
  // Without a salt HKDF takes a block of zeros as long as the hash.
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                        info.size());
  }
  params[count] = OSSL_PARAM_construct_end();
  Bytes output(length);
  // HKDF yields at most 255 hash blocks, here 8160 bytes; a longer request fails in this call.
  check(EVP_KDF_derive(context.get(), output.data(), output.size(), params), "EVP_KDF_derive");
  return output;
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Two empty inputs are equal.
  return a.size() == b.size() && CRYPTO_memcmp(pointer(a), pointer(b), a.size()) == 0;
}

}  // namespace matrix::olm
