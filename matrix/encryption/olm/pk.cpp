/*
 * Wraps libolm's public-key signing, encryption and decryption objects, each in a handle that owns
 * and wipes its memory. The two key-pair classes are built empty by a private constructor and
 * become usable through load, which gives libolm the private key and stores the public key it
 * derives; their factories check the library first and then supply random or decoded key bytes.
 * Encryption takes the recipient's key in its constructor instead. Later calls go through live, so
 * a moved-from object throws rather than passing null to libolm.
 */
#include "matrix/encryption/olm/pk.hpp"

#include <openssl/crypto.h>

#include "matrix/encryption/olm/olm_support.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

constexpr std::size_t keyLength = 32;
// libolm's MAC for this scheme is 8 bytes, and AES-CBC writes at least a block.
constexpr std::size_t macBytes = 8;
// An empty plaintext still pads to one 16-byte block, which is 22 letters of unpadded base64; 20
// letters hold 15 bytes and are refused.
constexpr std::size_t minimumCiphertextBytes = 16;

}  // namespace

PkSigning::PkSigning() : handle_(olm_pk_signing_size(), olm_pk_signing, olm_clear_pk_signing) {}

void PkSigning::load(std::span<const std::uint8_t> seed) {
  auto* signing = handle_.get();
  publicKey_ = readText(signing, olm_pk_signing_public_key_length(), "olm_pk_signing_key_from_seed",
                        [&](char* out, std::size_t size) {
                          // readText cuts its text to the count this lambda returns, so success
                          // has to be reported as the full size; libolm's own success value of 0
                          // would leave an empty public key.
                          const auto result = olm_pk_signing_key_from_seed(signing, out, size, seed.data(), seed.size());
                          return result == olm_error() ? result : size;
                        });
  // Reached once libolm has accepted the seed, so seed_ and publicKey_ belong to the same key
  // pair.
  seed_ = SecretBuffer(seed);
}

PkSigning PkSigning::create() {
  requireOlmLibrary("olm_pk_signing_key_from_seed");
  PkSigning signing;
  const auto seed = randomBuffer(olm_pk_signing_seed_length());
  signing.load(seed.span());
  return signing;
}

PkSigning PkSigning::fromPrivateKey(std::string_view privateKey) {
  requireOlmLibrary("olm_pk_signing_key_from_seed");
  // Decoded before the object is built, so a malformed key or one of the wrong length is reported
  // as "INVALID_BASE64" or "BAD_INPUT_LENGTH" without libolm seeing it.
  const auto seed = keyBytes(privateKey, olm_pk_signing_seed_length(), "olm_pk_signing_key_from_seed");
  PkSigning signing;
  signing.load(seed.span());
  return signing;
}

std::string PkSigning::privateKey() const {
  // The pointer is not needed, since the seed comes from seed_; the call is here to refuse a
  // moved-from object.
  live(handle_, "olm_pk_signing_seed");
  return encodeBase64Unpadded(seed_.span());
}

std::string PkSigning::sign(std::string_view message) const {
  auto* signing = live(handle_, "olm_pk_sign");
  return readText(signing, olm_pk_signature_length(), "olm_pk_sign", [&](char* out, std::size_t size) {
    // The length is passed along, so a message may hold zero bytes. As in load, the result is used
    // only to tell failure from success.
    const auto result = olm_pk_sign(signing, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                                    reinterpret_cast<std::uint8_t*>(out), size);
    return result == olm_error() ? result : size;
  });
}

PkEncryption::PkEncryption(std::string_view recipientPublicKey)
    : handle_(olm_pk_encryption_size(), olm_pk_encryption, olm_clear_pk_encryption) {
  requireOlmLibrary("olm_pk_encryption_set_recipient_key");
  // handle_ already exists when the body runs, so if this or a later check throws, its destructor
  // still clears and frees the object.
  const auto key = keyText(recipientPublicKey, keyLength, "olm_pk_encryption_set_recipient_key");
  auto* encryption = handle_.get();
  check(encryption, olm_pk_encryption_set_recipient_key(encryption, key.data(), key.size()),
        "olm_pk_encryption_set_recipient_key");
}

PkMessage PkEncryption::encrypt(std::string_view plaintext) {
  auto* encryption = live(handle_, "olm_pk_encrypt");
  // Fresh random bytes for each call give each message its own ephemeral key pair.
  const auto random = randomBuffer(olm_pk_encrypt_random_length(encryption));
  return encrypt(plaintext, random.span());
}

PkMessage PkEncryption::encrypt(std::string_view plaintext, std::span<const std::uint8_t> random) {
  auto* encryption = live(handle_, "olm_pk_encrypt");
  // The same random bytes repeat the ephemeral key, and with the same plaintext the whole message,
  // so a caller must not reuse them outside fixed test cases.
  const auto bytes = exactRandom(random, olm_pk_encrypt_random_length(encryption), "olm_pk_encrypt");
  PkMessage message;
  // libolm writes into these three buffers and does not grow them, so they get their final sizes
  // beforehand. For the ciphertext that includes block padding: 5 bytes of plaintext become 16, or
  // 22 letters, and 16 bytes become 32, or 43 letters.
  message.ciphertext.resize(olm_pk_ciphertext_length(encryption, plaintext.size()));
  message.mac.resize(olm_pk_mac_length(encryption));
  message.ephemeralKey.resize(olm_pk_key_length());
  check(encryption,
        olm_pk_encrypt(encryption, plaintext.data(), plaintext.size(), message.ciphertext.data(),
                       message.ciphertext.size(), message.mac.data(), message.mac.size(), message.ephemeralKey.data(),
                       message.ephemeralKey.size(), bytes.data(), bytes.size()),
        "olm_pk_encrypt");
  return message;
}

PkDecryption::PkDecryption() : handle_(olm_pk_decryption_size(), olm_pk_decryption, olm_clear_pk_decryption) {}

// libolm keeps the private key inside the object, so unlike PkSigning::load this stores no copy,
// and privateKey() reads it back from there.
void PkDecryption::load(std::span<const std::uint8_t> privateKey) {
  auto* decryption = handle_.get();
  publicKey_ = readText(decryption, olm_pk_key_length(), "olm_pk_key_from_private", [&](char* out, std::size_t size) {
    const auto result = olm_pk_key_from_private(decryption, out, size, privateKey.data(), privateKey.size());
    return result == olm_error() ? result : size;
  });
}

PkDecryption PkDecryption::create() {
  requireOlmLibrary("olm_pk_key_from_private");
  PkDecryption decryption;
  const auto key = randomBuffer(olm_pk_private_key_length());
  decryption.load(key.span());
  return decryption;
}

PkDecryption PkDecryption::fromPrivateKey(std::string_view privateKey) {
  requireOlmLibrary("olm_pk_key_from_private");
  const auto key = keyBytes(privateKey, olm_pk_private_key_length(), "olm_pk_key_from_private");
  PkDecryption decryption;
  decryption.load(key.span());
  return decryption;
}

std::string PkDecryption::privateKey() const {
  auto* decryption = live(handle_, "olm_pk_get_private_key");
  // The raw key passes through a SecretBuffer so that these bytes are wiped once they have been
  // encoded.
  SecretBuffer key(olm_pk_private_key_length());
  check(decryption, olm_pk_get_private_key(decryption, key.data(), key.size()), "olm_pk_get_private_key");
  return encodeBase64Unpadded(key.span());
}

std::string PkDecryption::decrypt(const PkMessage& message) {
  auto* decryption = live(handle_, "olm_pk_decrypt");
  // All three fields are checked before libolm runs: 32 bytes of key, 8 of MAC and at least one
  // cipher block. The ciphertext is copied because libolm decodes and decrypts it in place, while
  // the caller's message is const.
  const auto ephemeralKey = keyText(message.ephemeralKey, keyLength, "olm_pk_decrypt");
  const auto mac = keyText(message.mac, macBytes, "olm_pk_decrypt");
  auto ciphertext = messageCopy(message.ciphertext, minimumCiphertextBytes, "olm_pk_decrypt");
  // This size is an upper bound, since the block padding is known only after decryption; truncate
  // then cuts the buffer to the count libolm returns. On a MAC mismatch check throws first, so no
  // plaintext leaves the function.
  SecretBuffer plaintext(olm_pk_max_plaintext_length(decryption, ciphertext.size()));
  plaintext.truncate(check(decryption,
                           olm_pk_decrypt(decryption, ephemeralKey.data(), ephemeralKey.size(), mac.data(), mac.size(),
                                          ciphertext.data(), ciphertext.size(), plaintext.data(), plaintext.size()),
                           "olm_pk_decrypt"));
  return std::string(plaintext.text());
}

}  // namespace matrix::olm
