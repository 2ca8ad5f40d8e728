/*
 * Checks secret-storage keys and offers that check, image work and file decryption through
 * interchangeable strategies: the base class works inline after a debug log line, the dummy works
 * inline without one, and the isolate hands jobs to a runner. The key check derives an AES and a
 * MAC key, encrypts 32 zero bytes and compares the HMAC of the result with the stored one. For
 * this check and for resizing, the strategies call the same function, so the choice decides where
 * the work runs and not what it yields.
 */
#include "matrix/src/utils/native_implementations.hpp"

#include <array>
#include <utility>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix {
namespace {

// Turns the decoder's FormatException into an empty result, so that malformed text becomes an
// ordinary "no" in the key check; other exceptions pass through.
std::optional<Bytes> decodeBase64(std::string_view text) {
  try {
    return base64decodeUnpadded(text);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

// The result is a view into the caller's text and must not outlive it. "abc=" becomes "abc", and a
// text of nothing but '=' becomes empty.
std::string_view withoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// HKDF-SHA-256 of the key with 8 zero bytes of salt and the empty name: the
// AES key and then the MAC key.
std::array<std::uint8_t, 64> deriveKeys(const Bytes& key) {
  std::array<std::uint8_t, 64> out{};
  const std::array<std::uint8_t, 8> salt{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  // Goes in as the room in `out` and comes back as the number of bytes written, which is why it is
  // compared with 64 afterwards.
  std::size_t length = out.size();
  // The order matters: the context is tested before it is used, and the parameters can be set only
  // after the init call. The first failure skips the remaining calls.
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), key.data(), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(""), 0) <= 0 ||
      EVP_PKEY_derive(context.get(), out.data(), &length) <= 0 || length != out.size()) {
    throw std::runtime_error("HKDF-SHA-256 failed (EVP_PKEY_derive)");
  }
  return out;
}

// Encrypting zeros in CTR mode gives the bare key stream. The caller must supply 32 readable bytes
// at `aesKey` and 16 in `iv`, because the cipher reads that many through plain pointers and no
// length is checked here.
std::array<std::uint8_t, 32> aesCtrOfZeros(const std::uint8_t* aesKey, const Bytes& iv) {
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> cipher{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
  int written = 0;
  int final = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, aesKey, iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), cipher.data(), &written, zeros.data(), static_cast<int>(zeros.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher.data() + written, &final) != 1 ||
      written + final != static_cast<int>(cipher.size())) {
    throw std::runtime_error("AES-256-CTR failed (EVP_EncryptUpdate)");
  }
  return cipher;
}

}  // namespace

bool checkSecretStorageKeyImplementation(const CheckSecretStorageKeyArgs& args) {
  // No key of this algorithm is empty, and HKDF refuses one.
  if (args.key.empty()) return false;
  auto iv = decodeBase64(args.iv);
  // The length check keeps the cipher from reading past the iv and makes index 8 valid for the
  // next step. That step clears bit 63 of the big-endian counter block, so a byte of 0xff there
  // becomes 0x7f.
  if (!iv || iv->size() != 16) return false;
  (*iv)[8] &= 0x7f;
  const auto keys = deriveKeys(args.key);
  const auto cipher = aesCtrOfZeros(keys.data(), *iv);
  std::array<std::uint8_t, 32> mac{};
  unsigned int macLength = 0;
  // The first 32 derived bytes were the AES key; the MAC key is the second half, starting at
  // offset 32.
  if (HMAC(EVP_sha256(), keys.data() + 32, 32, cipher.data(), cipher.size(), mac.data(), &macLength) ==
          nullptr ||
      macLength != mac.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed (HMAC)");
  }
  // The comparison is made on text, so the stored mac is never decoded and a malformed one simply
  // differs. The 32 bytes encode to 43 characters without padding; a stored form of 44 ending in
  // '=' is trimmed to match.
  const std::string computed = encodeBase64Unpadded(mac);
  const std::string_view stored = withoutPadding(args.mac);
  // The sizes must agree first, since CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the bytes differ.
  return computed.size() == stored.size() &&
         CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

void NativeImplementations::logFallback(std::string_view operation) {
  Logs::instance().d("Missing implementations of Client.nativeImplementations." + std::string(operation) +
                     ". You should consider implementing it. Fallback from NativeImplementations.dummy used.");
}

tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> NativeImplementations::shrinkImage(
    MatrixImageFileResizeArguments args) {
  logFallback("shrinkImage");
  co_return MatrixImageFile::resizeImplementation(args);
}

tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> NativeImplementations::calcImageMetadata(
    Bytes bytes) {
  logFallback("calcImageMetadata");
  co_return MatrixImageFile::calcMetadataImplementation(bytes);
}

tandrel::async::Future<bool> NativeImplementations::checkSecretStorageKey(CheckSecretStorageKeyArgs args) {
  logFallback("checkSecretStorageKey");
  co_return checkSecretStorageKeyImplementation(args);
}

// No coroutine here: the future of the implementation is passed straight on.
tandrel::async::Future<std::optional<Bytes>> NativeImplementations::decryptFile(EncryptedFile file) {
  logFallback("decryptFile");
  return decryptFileImplementation(std::move(file));
}

std::shared_ptr<NativeImplementations> NativeImplementations::dummy() {
  return std::make_shared<NativeImplementationsDummy>();
}

tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> NativeImplementationsDummy::shrinkImage(
    MatrixImageFileResizeArguments args) {
  co_return MatrixImageFile::resizeImplementation(args);
}

tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> NativeImplementationsDummy::calcImageMetadata(
    Bytes bytes) {
  co_return MatrixImageFile::calcMetadataImplementation(bytes);
}

tandrel::async::Future<bool> NativeImplementationsDummy::checkSecretStorageKey(CheckSecretStorageKeyArgs args) {
  co_return checkSecretStorageKeyImplementation(args);
}

tandrel::async::Future<std::optional<Bytes>> NativeImplementationsDummy::decryptFile(EncryptedFile file) {
  return decryptFileImplementation(std::move(file));
}

namespace {

// Runs `fn` through `runner` and hands back its result; the worker writes the
// slot, the main loop reads it only after the runner's future completed.
template <class R, class F>
tandrel::async::Future<R> runJob(NativeImplementationsIsolate::Runner runner, F fn) {
  // Shared by the job and this coroutine, so the slot lives until both are done with it.
  auto slot = std::make_shared<std::optional<R>>();
  // If `fn` throws, the slot stays empty, so the runner has to fail its future in that case.
  // std::function needs a copyable callable, hence whatever a job captures must be copyable too.
  co_await runner([slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); });
  // The first star reaches through the shared pointer, the second through the slot's own optional;
  // when R is itself an optional, it is returned whole.
  co_return std::move(**slot);
}

}  // namespace

// An empty runner is replaced here, so the methods can call runner_ without testing it.
NativeImplementationsIsolate::NativeImplementationsIsolate(std::function<void()> initHook, Runner runner)
    : initHook_(std::move(initHook)), runner_(std::move(runner)) {
  if (!runner_) {
    runner_ = [](std::function<void()> job) { return tandrel::async::runInBackground(std::move(job)); };
  }
}

// Resizing does not run the init hook, unlike the two operations below.
tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> NativeImplementationsIsolate::shrinkImage(
    MatrixImageFileResizeArguments args) {
  return runJob<std::optional<MatrixImageFileResizedResponse>>(
      runner_, [args = std::move(args)] { return MatrixImageFile::resizeImplementation(args); });
}

tandrel::async::Future<bool> NativeImplementationsIsolate::checkSecretStorageKey(CheckSecretStorageKeyArgs args) {
  // The hook is copied into the job instead of capturing `this`, so the job does not depend on
  // this object staying alive.
  return runJob<bool>(runner_, [hook = initHook_, args = std::move(args)] {
    if (hook) hook();
    return checkSecretStorageKeyImplementation(args);
  });
}

tandrel::async::Future<std::optional<Bytes>> NativeImplementationsIsolate::decryptFile(EncryptedFile file) {
  // Must be mutable because `file` is moved out of the closure, so the job is good for a single
  // run.
  return runJob<std::optional<Bytes>>(runner_, [hook = initHook_, file = std::move(file)]() mutable {
    if (hook) hook();
    return decryptFileInPlace(std::move(file));
  });
}

}  // namespace matrix
