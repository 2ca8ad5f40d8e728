/*
 * Exercises attachment encryption in memory and between file descriptors. Encrypting yields an
 * EncryptedFile with the ciphertext and, as text, the key, the counter block and the hash of the
 * ciphertext; decrypting takes these back, compares the hash first and then runs AES-256-CTR. A
 * hash mismatch is an ordinary empty or false result, while a key or counter block that cannot be
 * used raises FormatException. Fixed keys tie the results to known answers and to OpenSSL; fresh
 * keys are covered by round trips. The decrypt helper consumes its argument, so tests copy a file
 * they need again.
 */
#include "matrix/encryption/utils/encrypted_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;

using tandrel::testing::fromHex;

const json& attachmentVectors() { return tandrel::testing::knownAnswers("attachments.json"); }

// What a reader takes from a "file" object.
EncryptedFile fromFileObject(Bytes data, const json& file) {
  // The order follows the members of EncryptedFile: data, k, iv, sha256. The last three are
  // strings, so a swap would still compile.
  return {std::move(data), file.at("key").at("k"), file.at("iv"), file.at("hashes").at("sha256")};
}

// Takes the file by value and passes it on by move, so a caller that moves its file in can get the
// same buffer back in the result, which the address check in the large-file test relies on.
std::optional<Bytes> decrypt(EncryptedFile file) {
  return runUntilComplete(decryptFileImplementation(std::move(file)));
}

TEST(EncryptedFileTest, EncryptsToTheKnownAnswers) {
  for (const auto& vector : attachmentVectors().at("cases")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    const auto key = fromHex(vector.at("key_hex"));
    const auto counterBlock = fromHex(vector.at("iv_hex"));
    // A span of fixed extent does not adapt to the vector's size: the test data has to hold
    // exactly 32 key bytes and 16 counter bytes, since other sizes are undefined behaviour here.
    const auto file = encryptFileInPlace(fromHex(vector.at("plaintext_hex")), std::span<const std::uint8_t, 32>(key),
                                         std::span<const std::uint8_t, 16>(counterBlock));
    EXPECT_EQ(file.data, fromHex(vector.at("ciphertext_hex")));
    const auto& expected = vector.at("file");
    EXPECT_EQ(file.toFileJson(expected.at("url"), expected.at("mimetype")), expected);
  }
}

TEST(EncryptedFileTest, DecryptsTheKnownAnswersAndRefusesTheTamperedOne) {
  const auto& vectors = attachmentVectors();
  for (const auto& vector : vectors.at("cases")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    EXPECT_EQ(decrypt(fromFileObject(fromHex(vector.at("ciphertext_hex")), vector.at("file"))),
              fromHex(vector.at("plaintext_hex")));
  }
  const auto& tampered = vectors.at("tampered");
  EXPECT_EQ(decrypt(fromFileObject(fromHex(tampered.at("ciphertext_hex")), tampered.at("file"))), std::nullopt);
}

TEST(EncryptedFileTest, AcceptsEverySpellingOfTheHash) {
  const auto& vectors = attachmentVectors();
  const auto& vector = vectors.at("cases").at(2);
  const auto& spellings = vectors.at("hash_spellings_accepted_for_case_3");
  for (const std::string sha256 : {vector.at("sha256_base64_unpadded"), spellings.at("padded"), spellings.at("url_safe")}) {
    SCOPED_TRACE(sha256);
    auto file = fromFileObject(fromHex(vector.at("ciphertext_hex")), vector.at("file"));
    file.sha256 = sha256;
    EXPECT_EQ(decrypt(std::move(file)), fromHex(vector.at("plaintext_hex")));
  }
}

// A fresh key and counter block each time, in the forms the "file" object
// carries, and a round trip that one changed byte anywhere breaks.
TEST(EncryptedFileTest, RoundTripsUnderAFreshKeyAndRefusesAnyFlippedByte) {
  Bytes plaintext(1000);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
  auto first = runUntilComplete(encryptFile(plaintext));
  const auto second = runUntilComplete(encryptFile(plaintext));
  EXPECT_NE(first.k, second.k);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(first.data, second.data);

  EXPECT_EQ(first.k.find_first_of("+/="), std::string::npos);
  // base64decodeUnpadded refuses "-" and "_", so the URL-safe key is mapped to the standard
  // alphabet before its length is measured.
  auto standardKey = first.k;
  std::replace(standardKey.begin(), standardKey.end(), '-', '+');
  std::replace(standardKey.begin(), standardKey.end(), '_', '/');
  EXPECT_EQ(base64decodeUnpadded(standardKey).size(), 32u);
  const auto counterBlock = base64decodeUnpadded(first.iv);
  ASSERT_EQ(counterBlock.size(), 16u);
  // The lower eight bytes count blocks and start at zero, so 2^64 blocks pass before a carry
  // reaches the fresh upper half.
  EXPECT_EQ(Bytes(counterBlock.begin() + 8, counterBlock.end()), Bytes(8, 0));
  EXPECT_EQ(first.iv.find('='), std::string::npos);
  EXPECT_EQ(first.sha256.find('='), std::string::npos);

  // Offsets 0, 500 and 999: both ends and the middle. Flipping one bit guarantees a different
  // byte, which storing a constant would not.
  for (const std::size_t at : {std::size_t{0}, std::size_t{500}, plaintext.size() - 1}) {
    SCOPED_TRACE(at);
    auto flipped = first;
    flipped.data[at] ^= 0x01;
    EXPECT_EQ(decrypt(std::move(flipped)), std::nullopt);
  }
  auto truncated = first;
  truncated.data.pop_back();
  EXPECT_EQ(decrypt(std::move(truncated)), std::nullopt);

  EXPECT_EQ(runUntilComplete(decryptFileInBackground(std::move(first))), plaintext);
}

// Several chunks and a partial one: the counter runs on across chunks and
// the hash covers every byte, as one AES-256-CTR and one SHA-256 call give.
TEST(EncryptedFileTest, LargeFilesMatchOneShotAesCtrAndSha256) {
  // 200929 bytes, that is 12558 whole AES blocks and one byte, so the last cipher block is cut
  // short too.
  Bytes plaintext(3 * 64 * 1024 + 4321);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  const Bytes key(32, 0x42);
  Bytes counterBlock(16, 0);
  counterBlock[7] = 0x99;
  // The first two blocks use the low bytes 0xfe and 0xff; the third wraps to 0x00 and carries into
  // byte 14.
  counterBlock[15] = 0xfe;  // the low byte wraps within the first blocks

  Bytes expected(plaintext.size());
  auto* context = EVP_CIPHER_CTX_new();
  int written = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key.data(), counterBlock.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(context, expected.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())),
            1);
  EVP_CIPHER_CTX_free(context);
  Bytes digest(32);
  ASSERT_EQ(EVP_Digest(expected.data(), expected.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);

  // A file moved in is held once: both ways work in its own buffer.
  auto input = plaintext;
  // Taken before the move. Moving a vector hands over its heap block, so finding the same address
  // at the end shows that neither direction put its result in a new buffer.
  const auto* buffer = input.data();
  auto file = encryptFileInPlace(std::move(input), std::span<const std::uint8_t, 32>(key),
                                 std::span<const std::uint8_t, 16>(counterBlock));
  EXPECT_EQ(file.data, expected);
  EXPECT_EQ(file.data.data(), buffer);
  EXPECT_EQ(file.sha256, encodeBase64Unpadded(digest));
  const auto decrypted = decrypt(std::move(file));
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(*decrypted, plaintext);
  EXPECT_EQ(decrypted->data(), buffer);
}

// The hash is checked first: a wrong hash gives nothing whatever the key;
// with the right hash, a key or counter block that is no base64 of the right
// length fails the call instead of reaching the cipher.
TEST(EncryptedFileTest, MalformedKeyOrCounterBlockFailsOnlyAfterTheHashMatches) {
  const auto& vector = attachmentVectors().at("cases").at(1);
  struct Case {
    std::string k;
    std::string iv;
  };
  // Each row spoils one field and leaves the other right. The third appends four letters to a
  // 43-letter key, giving 35 bytes instead of 32, and the last holds a space, which the decoder
  // refuses.
  const std::vector<Case> cases = {
      {"not base64!", vector.at("iv_base64_unpadded")},
      {"AAAA", vector.at("iv_base64_unpadded")},  // 3 bytes
      {std::string(vector.at("k_base64url_unpadded")) + "AAAA", vector.at("iv_base64_unpadded")},
      {vector.at("k_base64url_unpadded"), "AAAAAAAAAAA"},  // 8 bytes
      {vector.at("k_base64url_unpadded"), "SGW1ONxBhBk="},
      {vector.at("k_base64url_unpadded"), "SGW1 ONxBhBkAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k + " " + c.iv);
    EncryptedFile file{fromHex(vector.at("ciphertext_hex")), c.k, c.iv, vector.at("sha256_base64_unpadded")};
    auto wrongHash = file;
    // The hash of another case is well formed but belongs to different bytes, so the empty result
    // comes from the comparison and not from a hash that cannot be decoded.
    wrongHash.sha256 = attachmentVectors().at("cases").at(0).at("sha256_base64_unpadded");
    EXPECT_EQ(decrypt(std::move(wrongHash)), std::nullopt);
    EXPECT_THROW(decrypt(std::move(file)), FormatException);
  }
}

}  // namespace
}  // namespace matrix

namespace matrix {
namespace {

// A file holding `bytes`, read from its start.
struct ScratchFile {
  explicit ScratchFile(const Bytes& bytes = {}) : file(std::tmpfile()) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Without the flush the bytes could still sit in the stdio buffer, unseen by a reader of the
    // descriptor. The descriptor's offset then stands after the written bytes, so
    // decryptFileBetween has to go to the start itself.
    std::fflush(file);
  }
  ~ScratchFile() { std::fclose(file); }
  int fd() const { return fileno(file); }
  Bytes contents() const {
    Bytes out;
    std::rewind(file);
    // c is an int so that EOF stays distinct from the byte 0xff.
    for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
    return out;
  }
  std::FILE* file;
};

// Between files, piece by piece, the same plaintext as in memory; a file
// whose hash differs writes nothing at all.
TEST(EncryptedFileTest, DecryptsBetweenFilesInPiecesAndWritesNothingForABadHash) {
  const auto& vectors = attachmentVectors();
  for (const auto& vector : vectors.at("cases")) {
    SCOPED_TRACE(vector.at("name").get<std::string>());
    ScratchFile source(fromHex(vector.at("ciphertext_hex")));
    ScratchFile target;
    EXPECT_TRUE(decryptFileBetween(fromFileObject({}, vector.at("file")), source.fd(), target.fd()));
    EXPECT_EQ(target.contents(), fromHex(vector.at("plaintext_hex")));
  }
  const auto& tampered = vectors.at("tampered");
  ScratchFile source(fromHex(tampered.at("ciphertext_hex")));
  ScratchFile target;
  EXPECT_FALSE(decryptFileBetween(fromFileObject({}, tampered.at("file")), source.fd(), target.fd()));
  // An empty target means the hash over the whole source was settled before the first write;
  // hashing while decrypting would have left plaintext behind.
  EXPECT_TRUE(target.contents().empty());

  Bytes plaintext(200 * 1024 + 17);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  auto encrypted = runUntilComplete(encryptFile(plaintext));
  ScratchFile large(encrypted.data);
  ScratchFile out;
  EXPECT_TRUE(decryptFileBetween(encrypted, large.fd(), out.fd()));
  EXPECT_EQ(out.contents(), plaintext);
}

}  // namespace
}  // namespace matrix
