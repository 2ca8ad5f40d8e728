/*
 * Checks the unpadded base64 encoder, its URL-safe sibling and the decoder against known-answer
 * files and small hand-written strings. Expected bytes come from hex fields, so the codec under
 * test has no part in producing them. Standard text is tried in both directions, the URL-safe form
 * in the encoding direction. The later tests fix which padding the decoder tolerates, what it
 * rejects with FormatException, and that it drops leftover bits.
 */
#include "matrix/encryption/utils/base64_unpadded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/format_exception.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;

using tandrel::testing::fromHex;

const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }

// Every byte string of the known-answer files given beside its unpadded
// (and, where there is one, padded) base64: lengths with two, one and no "=".
TEST(Base64UnpaddedTest, MatchesTheVectorsInBothDirections) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::string unpadded;
    // Empty where the file gives no padded form; the loop then skips the padded decode.
    std::string padded;
  };
  std::vector<Case> cases;
  const auto storage = vectors("secret-storage.json");
  for (const auto& check : storage.at("key_check")) {
    cases.push_back({"iv of " + check.at("name").get<std::string>(), fromHex(check.at("iv_hex")),
                     check.at("iv"), check.at("iv_padded")});
  }
  for (const auto& secret : storage.at("secrets")) {
    const std::string name = secret.at("name");
    cases.push_back({"iv of " + name, fromHex(secret.at("iv_hex")), secret.at("iv"), secret.at("iv_padded")});
    cases.push_back({"ciphertext of " + name, fromHex(secret.at("ciphertext_hex")), secret.at("ciphertext"),
                     secret.at("ciphertext_padded")});
  }
  const auto attachments = vectors("attachments.json");
  for (const auto& attachment : attachments.at("cases")) {
    const std::string name = attachment.at("name");
    cases.push_back({"iv of " + name, fromHex(attachment.at("iv_hex")), attachment.at("iv_base64_unpadded"), ""});
    cases.push_back({"hash of " + name, fromHex(attachment.at("sha256_hex")),
                     attachment.at("sha256_base64_unpadded"), ""});
  }
  // Guards against vector files that have shrunk: with empty lists the loop below would pass
  // without checking a thing.
  ASSERT_GE(cases.size(), 14u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encodeBase64Unpadded(c.bytes), c.unpadded);
    EXPECT_EQ(base64decodeUnpadded(c.unpadded), c.bytes);
    if (!c.padded.empty()) EXPECT_EQ(base64decodeUnpadded(c.padded), c.bytes);
  }
}

TEST(Base64UnpaddedTest, AttachmentKeysUseTheUrlSafeAlphabet) {
  const auto attachments = vectors("attachments.json");
  for (const auto& attachment : attachments.at("cases")) {
    SCOPED_TRACE(attachment.at("name").get<std::string>());
    EXPECT_EQ(encodeBase64UrlUnpadded(fromHex(attachment.at("key_hex"))),
              attachment.at("k_base64url_unpadded").get<std::string>());
  }
  // Both substituted letters and no padding.
  EXPECT_EQ(encodeBase64UrlUnpadded(Bytes{0xfb, 0xff}), "-_8");
  // The bits 11111011 11111111 split into 62, 63 and, after two zero bits are added, 60. Letters
  // 62 and 63 differ between the alphabets; 60 is "8" in both.
  EXPECT_EQ(encodeBase64Unpadded(Bytes{0xfb, 0xff}), "+/8");
}

TEST(Base64UnpaddedTest, PadsOnlyUpToAMultipleOfFour) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zm9v", "foo"},       // a multiple of 4: nothing appended
      {"Zm9vYg", "foob"},    // length 6: two "=" appended
      {"Zm9vYmE", "fooba"},  // length 7: one
      {"Zm9vYg==", "foob"},  // already padded
      {"Zm9vYg=", "foob"},   // partly padded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toText(base64decodeUnpadded(c.text)), c.decoded);
  }
  EXPECT_EQ(encodeBase64Unpadded(toBytes("fo")), "Zm8");
  EXPECT_EQ(encodeBase64Unpadded(Bytes{}), "");
}

TEST(Base64UnpaddedTest, RefusesTextThatIsNotBase64) {
  // Five letters leave six bits over, too few for a byte, and "-" and "_" belong to the other
  // alphabet. The explicit length 4 keeps the NUL inside the string, where a plain literal would
  // stop at "Zm" and test something else.
  for (const std::string& text : std::vector<std::string>{"Zm9vY", "Zm9vYg===", "====", "Zm=v", "Zm9v!", "Zm9v Yg", "Zm9v\nYg", "Zm-_",
                                 "Zm\xc3\xa4v", std::string("Zm\0v", 4)}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base64decodeUnpadded(text), FormatException);
  }
}

// The printed signing seed carries non-zero unused bits in its last letter.
TEST(Base64UnpaddedTest, IgnoresUnusedBitsOfTheLastLetter) {
  // 43 letters carry 258 bits and an Ed25519 seed takes 256, so two bits of the last letter are
  // left over. A decoder that insisted on zeros there would refuse this seed.
  const auto seed = vectors("signing.json").at("signing_key");
  EXPECT_EQ(base64decodeUnpadded(seed.at("seed_as_printed").get<std::string>()), fromHex(seed.at("seed_hex")));
}

}  // namespace
}  // namespace matrix
