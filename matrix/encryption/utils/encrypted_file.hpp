#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix {

// An attachment encrypted with AES-256-CTR, with what decrypts it.
struct EncryptedFile {
  Bytes data;          // the ciphertext
  std::string k;       // the 32-byte key, URL-safe base64 without "="
  std::string iv;      // the 16-byte counter block, base64 without "="
  std::string sha256;  // SHA-256 of `data`, base64 without "="

  // The "file" object of a message content (or of its info's
  // "thumbnail_file") once `data` is uploaded to `url`.
  nlohmann::json toFileJson(const std::string& url, const std::string& mimetype) const;
};

// Encrypts under a fresh random key and counter block; the counter block's
// lower 8 bytes are zero, so no reader's 64-bit counter can wrap. Runs at
// once on the calling thread.
tandrel::async::Future<EncryptedFile> encryptFile(Bytes plaintext);

// The plaintext, or nothing when the SHA-256 of `data` differs from
// `sha256` (padded or URL-safe spellings of it are accepted). Throws
// FormatException when `k` or `iv` is no base64 of 32 and 16 bytes. Runs at
// once on the calling thread.
tandrel::async::Future<std::optional<Bytes>> decryptFileImplementation(EncryptedFile file);

// The same on a fresh worker thread, for large attachments.
tandrel::async::Future<std::optional<Bytes>> decryptFileInBackground(EncryptedFile file);

// The work itself: pure and safe on any thread. The bytes are transformed in
// their own buffer, so a file is held once, not twice.
EncryptedFile encryptFileInPlace(Bytes plaintext, std::span<const std::uint8_t, 32> key,
                                 std::span<const std::uint8_t, 16> counterBlock);
std::optional<Bytes> decryptFileInPlace(EncryptedFile file);

// The same for a ciphertext in the file `sourceFd` (its `data` unused),
// read and written in pieces so that a large attachment is never held
// whole: the hash is checked over the whole file first, and only then is
// the plaintext written to `targetFd`. False, writing nothing, when the hash
// differs. Throws FormatException like the above and std::system_error when
// reading or writing fails.
bool decryptFileBetween(const EncryptedFile& keys, int sourceFd, int targetFd);

}  // namespace matrix
