/*
 * Checks canonical JSON, the text a signature covers and the verification of Ed25519 signatures on
 * JSON objects. An object goes through signingText, which leaves out "signatures" and "unsigned"
 * before making the canonical form, and checkJsonSignature verifies that text against the
 * signature stored under the user and "ed25519:" plus the key id. Bad or missing input yields
 * false, whereas an uninitialised olm library yields an OlmException. The fixture therefore
 * initialises that library, which is process-wide state, before each test.
 */
#include "matrix/encryption/utils/json_signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/utils/canonical_json.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;

const json& signingVectors() { return tandrel::testing::knownAnswers("signing.json"); }

// Our reader keeps "1e10" and "-0" as floating-point numbers; the appendix
// means the integers they spell.
json integralNumbersAsIntegers(json value) {
  // 1e10 becomes 10000000000 and -0 becomes 0. A fraction would be cut off, 1.5 giving 1, so this
  // suits input known to hold integers; the extra cases are parsed without it.
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_structured()) {
    for (auto& child : value) child = integralNumbersAsIntegers(child);
  }
  return value;
}

class JsonSigningTest : public testing::Test {
 protected:
  void SetUp() override { olm::initOlmLibrary(); }
};

TEST_F(JsonSigningTest, CanonicalFormOfEveryVector) {
  for (const auto& example : signingVectors().at("canonical_json_spec_examples")) {
    SCOPED_TRACE(example.at("input").get<std::string>());
    const auto input = integralNumbersAsIntegers(json::parse(example.at("input").get<std::string>()));
    EXPECT_EQ(canonicalJson(input), example.at("canonical").get<std::string>());
  }
  for (const auto& example : signingVectors().at("canonical_json_extra").at("cases")) {
    SCOPED_TRACE(example.at("note").get<std::string>());
    EXPECT_EQ(canonicalJson(json::parse(example.at("input").get<std::string>())),
              example.at("canonical").get<std::string>());
  }
}

TEST_F(JsonSigningTest, PrintedSignedJsonExamplesVerify) {
  const auto& key = signingVectors().at("signing_key");
  const auto publicKey = key.at("public_key").get<std::string>();
  // checkJsonSignature takes the bare key id, so the algorithm prefix, eight characters long, is
  // cut off here.
  const auto keyId = key.at("key_id").get<std::string>().substr(std::string("ed25519:").size());
  for (const auto& example : signingVectors().at("json_signing")) {
    const auto input = json::parse(example.at("input_json_as_printed").get<std::string>());
    EXPECT_EQ(signingText(input), example.at("signed_text_canonical").get<std::string>());
    const auto signedObject = json::parse(example.at("expected_output_as_printed").get<std::string>());
    // The signed object has to give the same text as the unsigned input, or signer and verifier
    // would work on different bytes.
    EXPECT_EQ(signingText(signedObject), example.at("signed_text_canonical").get<std::string>());
    EXPECT_TRUE(checkJsonSignature(publicKey, signedObject, key.at("server_name"), keyId));
  }
}

TEST_F(JsonSigningTest, SignedDeviceKeysVerifyWhateverTheirUnsignedPartSays) {
  const auto& device = signingVectors().at("device_keys_signing");
  const auto key = device.at("ed25519_public_key").get<std::string>();
  EXPECT_EQ(signingText(device.at("input")), device.at("signed_text_canonical").get<std::string>());
  auto output = device.at("output");
  EXPECT_TRUE(checkJsonSignature(key, output, "@alice:example.org", "JLAFKJWSCS"));
  // The signer's own key signs the same text the vector's does.
  const auto signer = olm::PkSigning::fromPrivateKey(
      encodeBase64Unpadded(tandrel::testing::fromHex(device.at("ed25519_seed_hex"))));
  // Ed25519 signatures are deterministic: one key and one text give one signature, so comparing
  // the strings is valid.
  EXPECT_EQ(signer.sign(signingText(output)), device.at("signature").get<std::string>());

  // Changed after signing: the check below still holds because "unsigned" is not part of the
  // signed text, unlike device_id in the test that follows.
  output["unsigned"]["device_display_name"] = "Renamed by the server";
  EXPECT_TRUE(checkJsonSignature(key, output, "@alice:example.org", "JLAFKJWSCS"));
}

TEST_F(JsonSigningTest, RefusesWhatIsNotAValidSignature) {
  const auto& device = signingVectors().at("device_keys_signing");
  const auto key = device.at("ed25519_public_key").get<std::string>();
  const auto otherKey = signingVectors().at("signing_key").at("public_key").get<std::string>();
  const json good = device.at("output");
  const std::string user = "@alice:example.org";
  const std::string signature = good.at("signatures").at(user).at("ed25519:JLAFKJWSCS");
  struct Case {
    std::string what;
    json object;
    std::string key;
    std::string user;
    std::string keyId;
  };
  // Writing through a JSON pointer replaces the value there or creates a missing last member,
  // which is how "/extra" gets added. Both helpers work on a copy, so good stays valid for the
  // other rows.
  auto with = [&](const json::json_pointer& at, json value) {
    auto changed = good;
    changed[at] = std::move(value);
    return changed;
  };
  auto without = [&](const std::string& field) {
    auto changed = good;
    changed.erase(field);
    return changed;
  };
  // Rows depart from the valid call in one place. The shortened texts are still proper base64,
  // wrong just in length: 40 letters give 30 bytes where a signature has 64, and 20 letters give
  // 15 where a key has 32. A fraction such as 1.5 cannot be written canonically, and this too has
  // to come back as false and not as an exception.
  const std::vector<Case> cases = {
      {"a signed field changed", with("/device_id"_json_pointer, "OTHER"), key, user, "JLAFKJWSCS"},
      {"a field added", with("/extra"_json_pointer, 1), key, user, "JLAFKJWSCS"},
      {"another key", good, otherKey, user, "JLAFKJWSCS"},
      {"another user", good, key, "@bob:example.org", "JLAFKJWSCS"},
      {"another key id", good, key, user, "OTHERKEY"},
      {"a key id without its signature", good, key, user, "NOSUCHDEVICE"},
      {"no signatures", without("signatures"), key, user, "JLAFKJWSCS"},
      {"signatures not a map", with("/signatures"_json_pointer, "x"), key, user, "JLAFKJWSCS"},
      {"the user's entry not a map", with("/signatures/@alice:example.org"_json_pointer, json::array()), key, user,
       "JLAFKJWSCS"},
      {"a signature that is no text", with("/signatures/@alice:example.org/ed25519:JLAFKJWSCS"_json_pointer, 5),
       key, user, "JLAFKJWSCS"},
      {"a signature that is no base64",
       with("/signatures/@alice:example.org/ed25519:JLAFKJWSCS"_json_pointer, "not base64!"), key, user,
       "JLAFKJWSCS"},
      {"a signature of the wrong length",
       with("/signatures/@alice:example.org/ed25519:JLAFKJWSCS"_json_pointer, signature.substr(0, 40)), key, user,
       "JLAFKJWSCS"},
      {"a key that is no base64", good, "%%%", user, "JLAFKJWSCS"},
      {"a key of the wrong length", good, key.substr(0, 20), user, "JLAFKJWSCS"},
      {"a value without a canonical form", with("/algorithms/0"_json_pointer, 1.5), key, user, "JLAFKJWSCS"},
      {"not an object", json::array({good}), key, user, "JLAFKJWSCS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(checkJsonSignature(c.key, c.object, c.user, c.keyId));
  }
}

TEST_F(JsonSigningTest, AFailedCheckIsLoggedAndAMissingSignatureIsNot) {
  const auto& device = signingVectors().at("device_keys_signing");
  auto tampered = device.at("output");
  tampered["device_id"] = "OTHER";
  tandrel::testing::LogCapture logs;
  EXPECT_FALSE(checkJsonSignature(device.at("ed25519_public_key"), tampered, "@alice:example.org", "JLAFKJWSCS"));
  EXPECT_EQ(logs.titles(Level::warning), std::vector<std::string>{"[LibOlm] Signature check failed"});
  logs.clear();
  // The object is still tampered with, but @bob has no entry, so the lookup ends before a
  // verification that could fail and be logged.
  EXPECT_FALSE(checkJsonSignature(device.at("ed25519_public_key"), tampered, "@bob:example.org", "JLAFKJWSCS"));
  EXPECT_TRUE(logs.titles(Level::warning).empty());
}

// Without the library no check can run: that is no answer about the signature.
TEST_F(JsonSigningTest, BeforeTheLibraryIsInitialisedNoCheckRuns) {
  // The fixture's SetUp has just initialised the library, so it has to be taken down first.
  olm::detail::resetOlmLibraryForTesting();
  const auto& device = signingVectors().at("device_keys_signing");
  EXPECT_THROW(checkJsonSignature(device.at("ed25519_public_key"), device.at("output"), "@alice:example.org",
                                  "JLAFKJWSCS"),
               olm::OlmException);
  // Puts the library back for tests that run later in this process without this fixture.
  olm::initOlmLibrary();
}

}  // namespace
}  // namespace matrix
