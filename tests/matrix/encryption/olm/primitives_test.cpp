// SHA-256, HMAC-SHA-256, AES-256-CTR, PBKDF2 and HKDF against the secret
// storage and key export known answers.
#include "matrix/encryption/olm/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::olm {
namespace {

using nlohmann::json;
using tandrel::testing::fromHex;

// The explicit conversion hands the checks a plain std::string, and a vector entry that is no
// string throws instead of comparing unequal.
std::string str(const json& value) { return value.get<std::string>(); }

const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }

// Digests come as fixed arrays and fromHex gives Bytes, so the array is copied into the type it is
// compared with.
template <std::size_t N>
Bytes asBytes(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

// Takes the half-open range from up to but not including to, so slice(bytes, 32, 64) is 32 bytes.
// Nothing is checked: from <= to <= bytes.size() must hold.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

class PrimitivesTest : public testing::Test {
 protected:
  void SetUp() override { initOlmLibrary(); }
};

// The secret storage derivation: HKDF-SHA-256 with a zero salt and the
// secret's name as info, 32 bytes of AES key then 32 of HMAC key.
struct SecretKeys {
  Bytes aes;
  Bytes hmac;
};

SecretKeys secretKeys(const Bytes& key, const std::string& name) {
  // HKDF over SHA-256 yields 32 bytes a round, so 64 bytes take two rounds: the first block is the
  // AES key, the second the HMAC key.
  const auto derived = hkdfSha256(key, Bytes(32, 0), name, 64);
  return {slice(derived, 0, 32), slice(derived, 32, 64)};
}

TEST_F(PrimitivesTest, HkdfGivesTheSecretStorageKeysWithAZeroOrEmptySalt) {
  const auto storage = vectors("secret-storage.json");
  const auto key = fromHex(storage.at("secret_storage_key_hex"));
  for (const auto& entry : storage.at("hkdf")) {
    const auto name = entry.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const auto keys = secretKeys(key, name);
    EXPECT_EQ(keys.aes, fromHex(entry.at("aes_key_hex")));
    EXPECT_EQ(keys.hmac, fromHex(entry.at("hmac_key_hex")));
    // HMAC pads a short key with zeros to its 64 byte block, and the salt is that key in HKDF's
    // extract step. Salts of 0, 8 and 32 zero bytes therefore all give the same output.
    EXPECT_EQ(hkdfSha256(key, {}, name, 64), hkdfSha256(key, Bytes(8, 0), name, 64));
    EXPECT_EQ(hkdfSha256(key, {}, name, 64), hkdfSha256(key, Bytes(32, 0), name, 64));
  }
}

TEST_F(PrimitivesTest, AesCtrAndHmacGiveTheKeyChecksAndSecretsAndRefuseTheWrongOnes) {
  const auto storage = vectors("secret-storage.json");
  for (const auto& check : storage.at("key_check")) {
    SCOPED_TRACE(check.at("name").get<std::string>());
    // The key check derives under the empty name, which keeps its keys apart from those of the
    // named secrets.
    const auto keys = secretKeys(fromHex(check.at("key_hex")), "");
    const auto iv = base64decodeUnpadded(check.at("iv_padded").get<std::string>());
    // Encrypting 32 zero bytes gives the bare key stream, two AES blocks of it. The spans have a
    // fixed extent, so the key must be exactly 32 bytes and the decoded IV exactly 16, and both
    // need to be named values that outlive the call.
    const auto ciphertext = aes256Ctr(Bytes(32, 0), std::span<const std::uint8_t, 32>(keys.aes),
                                      std::span<const std::uint8_t, 16>(iv));
    EXPECT_EQ(ciphertext, fromHex(check.at("ciphertext_of_32_zero_bytes_hex")));
    // The MAC is taken over the ciphertext, not the plaintext, and the vector holds it as base64
    // without padding.
    EXPECT_EQ(encodeBase64Unpadded(hmacSha256(keys.hmac, ciphertext)), str(check.at("mac")));
  }

  const auto storageKey = fromHex(storage.at("secret_storage_key_hex"));
  for (const auto& secret : storage.at("secrets")) {
    const auto name = secret.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const auto keys = secretKeys(storageKey, name);
    const auto iv = fromHex(secret.at("iv_hex"));
    const auto plaintext = toBytes(secret.at("secret").get<std::string>());
    const auto ciphertext = aes256Ctr(plaintext, std::span<const std::uint8_t, 32>(keys.aes),
                                      std::span<const std::uint8_t, 16>(iv));
    EXPECT_EQ(ciphertext, fromHex(secret.at("ciphertext_hex")));
    EXPECT_EQ(encodeBase64Unpadded(hmacSha256(keys.hmac, ciphertext)), str(secret.at("mac")));
    // Counter mode only XORs the key stream onto its input, so running the same call over the
    // ciphertext gives the plaintext back.
    EXPECT_EQ(aes256Ctr(ciphertext, std::span<const std::uint8_t, 32>(keys.aes),
                        std::span<const std::uint8_t, 16>(iv)),
              plaintext);
  }

  // A tampered ciphertext and a wrong key both fail the MAC comparison.
  const auto& tampered = storage.at("tampered_secret");
  const auto keys = secretKeys(storageKey, str(tampered.at("name")));
  const auto expectedMac = base64decodeUnpadded(tampered.at("mac").get<std::string>());
  // The MAC covers the decoded ciphertext bytes, so the base64 text has to be decoded first.
  const auto tamperedMac = hmacSha256(keys.hmac, base64decodeUnpadded(tampered.at("ciphertext").get<std::string>()));
  EXPECT_FALSE(constantTimeEquals(tamperedMac, expectedMac));
  const auto& wrong = storage.at("key_check_wrong_key");
  const auto wrongKeys = secretKeys(fromHex(wrong.at("key_hex")), "");
  const auto wrongIv = base64decodeUnpadded(wrong.at("iv").get<std::string>());
  // A wrong key still produces a well-formed MAC. It is first matched with its own known answer,
  // so that the inequality below comes from the key and not from a slip in the calculation.
  const auto wrongMac = hmacSha256(wrongKeys.hmac, aes256Ctr(Bytes(32, 0), std::span<const std::uint8_t, 32>(wrongKeys.aes),
                                                          std::span<const std::uint8_t, 16>(wrongIv)));
  EXPECT_EQ(encodeBase64Unpadded(wrongMac), str(wrong.at("mac")));
  EXPECT_FALSE(constantTimeEquals(wrongMac, base64decodeUnpadded(storage.at("key_check")[0].at("mac").get<std::string>())));
}

TEST_F(PrimitivesTest, Pbkdf2DerivesThePassphraseKeysFromTheSaltText) {
  const auto storage = vectors("secret-storage.json");
  for (const auto& passphrase : storage.at("passphrase")) {
    SCOPED_TRACE(passphrase.at("note").get<std::string>());
    // The salt goes in as the bytes of its text, without any base64 decoding. The length is given
    // in bits, so 256 becomes 32 bytes.
    EXPECT_EQ(pbkdf2Sha512(passphrase.at("passphrase").get<std::string>(),
                           toBytes(passphrase.at("salt").get<std::string>()), passphrase.at("iterations"),
                           passphrase.at("bits").get<std::size_t>() / 8),
              fromHex(passphrase.at("key_hex")));
  }
}

// The body of a key export file: everything between its armour lines, white
// space dropped.
Bytes exportBody(const std::string& file) {
  const std::string header = "-----BEGIN MEGOLM SESSION DATA-----";
  // The body starts right behind the 35 characters of the header line. Both armour lines must be
  // in the text, since the positions found are used as they are.
  const auto begin = file.find(header) + header.size();
  const auto end = file.find("-----END MEGOLM SESSION DATA-----");
  std::string text;
  for (auto c : file.substr(begin, end - begin)) {
    // std::isspace is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  }
  return base64decodeUnpadded(text);
}

TEST_F(PrimitivesTest, KeyExportPartsComeFromPbkdf2AesCtrAndHmac) {
  const auto exports = vectors("key-export.json");
  for (const auto& vector : exports.at("vectors")) {
    SCOPED_TRACE(vector.at("note").get<std::string>());
    // One derivation of 64 bytes serves both purposes: bytes 0 to 31 encrypt, bytes 32 to 63
    // authenticate.
    const auto keys = pbkdf2Sha512(vector.at("passphrase").get<std::string>(), fromHex(vector.at("salt_hex")),
                                   vector.at("rounds"), 64);
    EXPECT_EQ(slice(keys, 0, 32), fromHex(vector.at("aes_key_K_hex")));
    EXPECT_EQ(slice(keys, 32, 64), fromHex(vector.at("hmac_key_K_prime_hex")));
    const auto iv = fromHex(vector.at("iv_hex"));
    const auto aesKey = slice(keys, 0, 32);
    const auto ciphertext = aes256Ctr(toBytes(vector.at("payload").get<std::string>()),
                                      std::span<const std::uint8_t, 32>(aesKey), std::span<const std::uint8_t, 16>(iv));
    EXPECT_EQ(ciphertext, fromHex(vector.at("ciphertext_hex")));

    const auto body = exportBody(vector.at("file_text"));
    // The last 32 bytes of the body are the HMAC. All that stands before them is signed, the
    // leading fields as well as the ciphertext.
    const auto signedPart = slice(body, 0, body.size() - 32);
    EXPECT_EQ(asBytes(hmacSha256(slice(keys, 32, 64), signedPart)), fromHex(vector.at("hmac_hex")));
    EXPECT_EQ(slice(body, body.size() - 32, body.size()), fromHex(vector.at("hmac_hex")));
  }

  // A file written by another implementation, with its own salt and IV.
  for (const auto& file : exports.at("produced_by_matrix_sdk_crypto_wasm").at("files")) {
    const auto body = exportBody(file.at("file_text"));
    // The body is one version byte, 16 of salt, 16 of IV and 4 for the rounds, so the ciphertext
    // starts at 1 + 16 + 16 + 4 = 37 and runs up to the 32 byte MAC.
    const auto salt = slice(body, 1, 17);
    const auto iv = slice(body, 17, 33);
    EXPECT_EQ(salt, fromHex(file.at("salt_hex")));
    const auto keys = pbkdf2Sha512(file.at("passphrase").get<std::string>(), salt, file.at("rounds"), 64);
    const auto signedPart = slice(body, 0, body.size() - 32);
    // The MAC is checked with keys derived from the salt inside the file, so a wrong offset for
    // the salt would show here too.
    EXPECT_TRUE(constantTimeEquals(hmacSha256(slice(keys, 32, 64), signedPart),
                                   slice(body, body.size() - 32, body.size())));
    const auto aesKey = slice(keys, 0, 32);
    EXPECT_EQ(toText(aes256Ctr(slice(body, 37, body.size() - 32), std::span<const std::uint8_t, 32>(aesKey),
                               std::span<const std::uint8_t, 16>(iv))), str(file.at("decrypted_by_python")));
  }
}

TEST_F(PrimitivesTest, Sha256AndEdgeCases) {
  // Hashing no input is valid and has a fixed digest of its own.
  EXPECT_EQ(asBytes(sha256({})), fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(asBytes(sha256(bytesOf("abc"))),
            fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Key backup's MAC is an HMAC over no bytes at all.
  EXPECT_EQ(asBytes(hmacSha256(Bytes(32, 0), {})).size(), 32u);
  const Bytes key(32, 1), iv(16, 2);
  // Counter mode adds no padding, so empty input gives empty output rather than a block.
  EXPECT_TRUE(aes256Ctr({}, std::span<const std::uint8_t, 32>(key), std::span<const std::uint8_t, 16>(iv)).empty());
  EXPECT_THROW(pbkdf2Sha512("x", bytesOf("salt"), 0, 32), std::invalid_argument);
  // 2 to the 40th does not fit 32 bits and its low 32 bits are all zero, so the count has to be
  // refused before any narrowing.
  EXPECT_THROW(pbkdf2Sha512("x", bytesOf("salt"), std::int64_t{1} << 40, 32), std::invalid_argument);
  // Inputs of different length are unequal even where the shorter is a prefix of the longer.
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(constantTimeEquals({}, {}));
}

}  // namespace
}  // namespace matrix::olm
