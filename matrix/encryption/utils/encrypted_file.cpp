/*
 * Encrypts and decrypts attachments with AES-256-CTR and protects them with a SHA-256 hash, both
 * from OpenSSL. Encryption works through the buffer in chunks, encrypting each and then hashing
 * it, so the hash covers the ciphertext. Decryption, in memory or between two file descriptors,
 * first hashes the whole ciphertext and decodes the key and counter block only once the hash
 * matches. The cipher and hash objects carry their state from chunk to chunk, so the chunks must
 * be fed in order and without gaps.
 */
#include "matrix/encryption/utils/encrypted_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/openssl_exception.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix {
namespace {

constexpr std::size_t keyLength = 32;
constexpr std::size_t counterBlockLength = 16;
// Small enough that a chunk is still in cache when it is hashed after being
// encrypted.
constexpr std::size_t chunkSize = 64 * 1024;

// OpenSSL keeps its errors in a queue per thread; clearing it stops this failure from showing up
// in a later, unrelated call.
[[noreturn]] void fail(const char* call) {
  ERR_clear_error();
  throw OpenSslException(call);
}

void check(int result, const char* call) {
  if (result != 1) fail(call);
}

// Wipes key material when it goes out of scope, also on a failure.
struct Wipe {
  // A reference, so the guard must be declared after its buffer: it is then destroyed first and
  // wipes memory that is still allocated.
  Bytes& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// AES-256-CTR over a buffer in place; encryption and decryption alike.
class AesCtr {
 public:
  AesCtr(const std::uint8_t* key, const std::uint8_t* counterBlock) : context_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    if (!context_) fail("EVP_CIPHER_CTX_new");
    // CTR mode XORs the data with a keystream, so the encrypting direction also decrypts.
    check(EVP_EncryptInit_ex(context_.get(), EVP_aes_256_ctr(), nullptr, key, counterBlock),
          "EVP_EncryptInit_ex");
  }

  // OpenSSL takes the size as an int; the callers here pass at most chunkSize, 65536 bytes. The
  // keystream goes on where the previous call stopped, so how the data is split does not change
  // the result.
  void apply(std::uint8_t* bytes, std::size_t size) {
    int written = 0;
    check(EVP_EncryptUpdate(context_.get(), bytes, &written, bytes, static_cast<int>(size)),
          "EVP_EncryptUpdate");
    // CTR adds no padding and holds nothing back, so the output is as long as the input and no
    // final call is needed.
    if (static_cast<std::size_t>(written) != size) fail("EVP_EncryptUpdate");
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context_;
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_) fail("EVP_MD_CTX_new");
    check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  }

  void update(const std::uint8_t* bytes, std::size_t size) {
    check(EVP_DigestUpdate(context_.get(), bytes, size), "EVP_DigestUpdate");
  }

  // Ends the digest: the context takes no further update afterwards, so each hash needs its own
  // object.
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_.get(), digest.data(), &length), "EVP_DigestFinal_ex");
    if (length != digest.size()) fail("EVP_DigestFinal_ex");
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Standard letters for URL-safe ones, and "=" up to a multiple of 4.
std::string normalised(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

// Accepts padded, unpadded, standard and URL-safe spellings, then insists on the length. Bytes of
// the wrong length may still be key material, so they are wiped before the throw.
Bytes decodeExactly(const std::string& text, std::size_t length, const char* what) {
  auto bytes = base64decodeUnpadded(normalised(text));
  if (bytes.size() != length) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw FormatException(what);
  }
  return bytes;
}

}  // namespace

// The key is written as a JSON Web Key, whose "k" has to be URL-safe and unpadded; the field
// already holds that form and is copied as it is.
nlohmann::json EncryptedFile::toFileJson(const std::string& url, const std::string& mimetype) const {
  return {{"url", url},
          {"mimetype", mimetype},
          {"v", "v2"},
          {"key",
           {{"alg", "A256CTR"},
            {"ext", true},
            {"k", k},
            {"key_ops", nlohmann::json::array({"encrypt", "decrypt"})},
            {"kty", "oct"}}},
          {"iv", iv},
          {"hashes", {{"sha256", sha256}}}};
}

EncryptedFile encryptFileInPlace(Bytes plaintext, std::span<const std::uint8_t, 32> key,
                                 std::span<const std::uint8_t, 16> counterBlock) {
  AesCtr cipher(key.data(), counterBlock.data());
  Sha256 hash;
  // 150000 bytes make chunks of 65536, 65536 and 18928. Empty input skips the loop, and the hash
  // is then that of no bytes.
  for (std::size_t offset = 0; offset < plaintext.size(); offset += chunkSize) {
    const auto size = std::min(chunkSize, plaintext.size() - offset);
    cipher.apply(plaintext.data() + offset, size);
    hash.update(plaintext.data() + offset, size);
  }
  const auto digest = hash.finish();
  return EncryptedFile{std::move(plaintext), encodeBase64UrlUnpadded(key), encodeBase64Unpadded(counterBlock),
                       encodeBase64Unpadded(digest)};
}

std::optional<Bytes> decryptFileInPlace(EncryptedFile file) {
  // The whole ciphertext is checked before any of it is decrypted.
  Sha256 hash;
  hash.update(file.data.data(), file.data.size());
  // Both sides are brought to the same spelling, so a padded or URL-safe hash still compares equal
  // to the one computed here.
  const auto actual = normalised(encodeBase64Unpadded(hash.finish()));
  const auto expected = normalised(std::move(file.sha256));
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first.
  if (actual.size() != expected.size() || CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0) {
    return std::nullopt;
  }
  auto key = decodeExactly(file.k, keyLength, "Attachment key is not 32 bytes");
  Wipe wipeKey{key};
  const auto counterBlock = decodeExactly(file.iv, counterBlockLength, "Attachment iv is not 16 bytes");
  AesCtr cipher(key.data(), counterBlock.data());
  for (std::size_t offset = 0; offset < file.data.size(); offset += chunkSize) {
    cipher.apply(file.data.data() + offset, std::min(chunkSize, file.data.size() - offset));
  }
  // Without the move the member would be copied into the result, and the file would briefly be
  // held twice.
  return std::move(file.data);
}

// The source must be seekable, since it is read twice. The target is written from its current
// position, and both descriptors stay open for the caller.
bool decryptFileBetween(const EncryptedFile& keys, int sourceFd, int targetFd) {
  Bytes chunk(chunkSize);
  // Each pass reads the whole file from its start.
  auto eachChunk = [&](const auto& use) {
    if (lseek(sourceFd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "lseek");
    for (;;) {
      // A read may return less than a full chunk, so only the first n bytes of the buffer are
      // valid and that count is handed on.
      const auto n = ::read(sourceFd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Unable to read the attachment");
      }
      if (n == 0) return;
      use(static_cast<std::size_t>(n));
    }
  };
  Sha256 hash;
  eachChunk([&](std::size_t size) { hash.update(chunk.data(), size); });
  const auto actual = normalised(encodeBase64Unpadded(hash.finish()));
  const auto expected = normalised(keys.sha256);
  if (actual.size() != expected.size() || CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0) {
    return false;
  }
  auto key = decodeExactly(keys.k, keyLength, "Attachment key is not 32 bytes");
  Wipe wipeKey{key};
  const auto counterBlock = decodeExactly(keys.iv, counterBlockLength, "Attachment iv is not 16 bytes");
  AesCtr cipher(key.data(), counterBlock.data());
  // The second pass starts again from the beginning, now that the hash has matched.
  eachChunk([&](std::size_t size) {
    cipher.apply(chunk.data(), size);
    // A write may take only part of the bytes. If 40000 of 65536 are taken, the next turn offers
    // the remaining 25536.
    for (std::size_t written = 0; written < size;) {
      const auto n = ::write(targetFd, chunk.data() + written, size - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Unable to write the attachment");
      }
      written += static_cast<std::size_t>(n);
    }
  });
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return true;
}

tandrel::async::Future<EncryptedFile> encryptFile(Bytes plaintext) {
  auto key = secureRandomBytes(keyLength);
  Wipe wipeKey{key};
  // Eight random bytes, to which the resize adds eight zeros. The counter is big-endian and rises
  // by one for each 16-byte block, so it counts up within the zero half.
  auto counterBlock = secureRandomBytes(counterBlockLength / 2);
  counterBlock.resize(counterBlockLength, 0);
  co_return encryptFileInPlace(std::move(plaintext), std::span<const std::uint8_t, 32>(key.data(), keyLength),
                               std::span<const std::uint8_t, 16>(counterBlock.data(), counterBlockLength));
}

tandrel::async::Future<std::optional<Bytes>> decryptFileImplementation(EncryptedFile file) {
  co_return decryptFileInPlace(std::move(file));
}

// The lambda is mutable so that the captured file can be moved on; a const capture would be
// copied.
tandrel::async::Future<std::optional<Bytes>> decryptFileInBackground(EncryptedFile file) {
  return tandrel::async::runInBackground(
      [file = std::move(file)]() mutable { return decryptFileInPlace(std::move(file)); });
}

}  // namespace matrix
