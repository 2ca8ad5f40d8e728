/*
 * Tests device keys and cross-signing keys, which hold on to the JSON they were read from and
 * write their fields over it. Required parts make a read throw when they are missing or malformed,
 * while optional parts such as signatures, algorithms and usage fall back to empty or absent. The
 * tests go from a full round trip through damaged input to keys built in code.
 */
#include "matrix/api/generated/model/matrix_keys.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;

const json kKeys = {{"ed25519:DEV", "edkey"}, {"curve25519:DEV", "curvekey"}};

TEST(MatrixKeysTest, DeviceKeysKeepKeysTheyDoNotModel) {
  const json source = {{"user_id", "@a:x"},
                       {"device_id", "DEV"},
                       {"algorithms", {"m.olm.v1.curve25519-aes-sha2"}},
                       {"keys", kKeys},
                       {"x_extra", {{"kept", true}}}};
  auto keys = record::read<MatrixDeviceKeys>(source);
  EXPECT_EQ(keys.userId, "@a:x");
  EXPECT_EQ(keys.deviceId, "DEV");
  EXPECT_EQ(keys.algorithms, (std::vector<std::string>{"m.olm.v1.curve25519-aes-sha2"}));
  EXPECT_EQ(keys.keys.at("curve25519:DEV"), "curvekey");
  // The source has no unsigned part, so the field stays unset and is not written below either.
  EXPECT_FALSE(keys.unsignedData.has_value());

  json expected = source;
  expected["signatures"] = json::object();  // always written
  // Compared as json values, so key order plays no part here.
  EXPECT_EQ(record::write<json>(keys), expected);

  // Changed fields are written over the kept object.
  keys.deviceId = "OTHER";
  // Indexing creates the entry for the user when it is missing, so no signature map has to exist
  // beforehand.
  keys.signatures["@a:x"]["ed25519:DEV"] = "sig";
  keys.unsignedData = json{{"device_display_name", "Phone"}};
  const json written = record::write<json>(keys);
  EXPECT_EQ(written["device_id"], "OTHER");
  EXPECT_EQ(written["signatures"], (json{{"@a:x", {{"ed25519:DEV", "sig"}}}}));
  EXPECT_EQ(written["unsigned"], (json{{"device_display_name", "Phone"}}));
  // This key has no field of its own and survives only because writing starts from the kept
  // object.
  EXPECT_EQ(written["x_extra"], (json{{"kept", true}}));
  // The edits and the write must leave the kept source as it was read.
  EXPECT_EQ(keys.sourceJson(), source);
}

TEST(MatrixKeysTest, MalformedOptionalPartsReadAsEmptyOrAbsent) {
  tandrel::testing::LogCapture logs;
  const json source = {
      {"user_id", "@a:x"},
      {"device_id", "DEV"},
      {"keys", kKeys},
      {"algorithms", {"ok", 5}},
      {"unsigned", "not an object"},
      {"signatures",
       {{"@a:x", {{"ed25519:DEV", "text signature"}, {"ed25519:NUM", 5}}},
        {"@listed:x", {"a", "b"}},
        {"@numbers:x", {{"ed25519:A", 1}}}}},
  };
  const auto keys = record::read<MatrixDeviceKeys>(source);
  // Filtering works entry by entry: the text signature stays and the number beside it is dropped.
  // A user whose value is a list, or who has no text signature left, disappears entirely.
  EXPECT_EQ(keys.signatures,
            (MatrixSignableKey::Signatures{{"@a:x", {{"ed25519:DEV", "text signature"}}}}));
  // Unlike signatures, a list with one bad element is discarded as a whole, so "ok" is lost along
  // with 5.
  EXPECT_TRUE(keys.algorithms.empty());
  EXPECT_FALSE(keys.unsignedData.has_value());

  // usage is a plain text instead of a list and signatures is a number; both read as empty and the
  // key itself is still accepted.
  const auto crossSigning = record::read<MatrixCrossSigningKey>(
      json{{"user_id", "@a:x"}, {"keys", kKeys}, {"usage", "master"}, {"signatures", 1}});
  EXPECT_TRUE(crossSigning.usage.empty());
  EXPECT_TRUE(crossSigning.signatures.empty());
}

TEST(MatrixKeysTest, RequiredPartsFailTheRead) {
  // The entry that lacks only its device id must stay last, because broken.back() is read again
  // below as a valid cross-signing key.
  const std::vector<json> broken = {
      json::array(),
      {{"device_id", "DEV"}, {"keys", kKeys}},                            // no user
      {{"user_id", 5}, {"device_id", "DEV"}, {"keys", kKeys}},            // user not text
      {{"user_id", "@a:x"}, {"device_id", "DEV"}},                        // no keys
      {{"user_id", "@a:x"}, {"device_id", "DEV"}, {"keys", {"a", "b"}}},  // keys not an object
      {{"user_id", "@a:x"},
       {"device_id", "DEV"},
       {"keys", {{"ed25519:DEV", 1}}}},        // a key not text
      {{"user_id", "@a:x"}, {"keys", kKeys}},  // no device id
  };
  for (const auto& source : broken) {
    SCOPED_TRACE(source.dump());
    EXPECT_THROW(record::read<MatrixDeviceKeys>(source), TypeError);
  }
  // A cross-signing key needs no device id.
  EXPECT_NO_THROW(record::read<MatrixCrossSigningKey>(broken.back()));
}

TEST(MatrixKeysTest, CrossSigningIdentifierIsTheFirstKey) {
  // The keys are given in reverse on purpose: the map sorts them, so ed25519:a comes first and its
  // value is the identifier.
  MatrixCrossSigningKey key("@a:x", {"self_signing"},
                            {{"ed25519:b", "second"}, {"ed25519:a", "first"}});
  EXPECT_EQ(key.identifier(), "first");
  EXPECT_EQ(record::write<json>(key), (json{{"user_id", "@a:x"},
                                {"keys", {{"ed25519:a", "first"}, {"ed25519:b", "second"}}},
                                {"signatures", json::object()},
                                {"usage", {"self_signing"}}}));
  key.keys.clear();
  // Without keys there is nothing to return, and the call throws instead of giving an empty text.
  EXPECT_THROW(key.identifier(), tandrel::async::StateError);
}

}  // namespace
}  // namespace matrix
