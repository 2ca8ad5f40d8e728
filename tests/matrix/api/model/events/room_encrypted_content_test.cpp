/*
 * Covers reading and writing of encrypted event content, whose ciphertext has two shapes: a text
 * for Megolm, or an object of per-device entries for Olm. The reader picks the shape from the JSON
 * type of the value and fills one of two optional fields. RoomEncryptedContent is lenient and
 * replaces or drops bad values, while the CiphertextInfo entries inside it are strict and throw.
 * The number of logged warnings is checked along with the result, since some losses are reported
 * and others are silent.
 */
#include "matrix/api/model/events/room_encrypted_content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

TEST(RoomEncryptedContentTest, ReadsLeniently) {
  struct Case {
    std::string name;
    json content;
    json written;
    std::size_t warnings;
  };
  // Each case gives the exact number of warnings. Empty content yields 2, for the missing
  // algorithm and sender_key, which become empty texts. The last case yields 3, for algorithm,
  // device_id and session_id. Dropped Olm entries count for none, and the extra key of a kept
  // entry is not written back.
  const std::vector<Case> cases = {
      {"empty content falls back to empty texts", json::object(),
       {{"algorithm", ""}, {"sender_key", ""}}, 2},
      {"megolm",
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"sender_key", "curveKey"},
        {"device_id", "DEV"},
        {"session_id", "sess"},
        {"ciphertext", "AwgA"}},
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"sender_key", "curveKey"},
        {"device_id", "DEV"},
        {"session_id", "sess"},
        {"ciphertext", "AwgA"}},
       0},
      {"olm entries that cannot be read are dropped",
       {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
        {"sender_key", "k"},
        {"ciphertext",
         {{"good", {{"body", "b1"}, {"type", 0}}},
          {"stringType", {{"body", "b2"}, {"type", "1"}}},
          {"noBody", {{"type", 1}}},
          {"floatType", {{"body", "b3"}, {"type", 1.5}}},
          {"notObject", "x"},
          {"alsoGood", {{"body", "b4"}, {"type", 1}, {"extra", true}}}}}},
       {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
        {"sender_key", "k"},
        {"ciphertext", {{"good", {{"body", "b1"}, {"type", 0}}},
                        {"alsoGood", {{"body", "b4"}, {"type", 1}}}}}},
       0},
      {"a ciphertext of neither shape is silently absent",
       {{"algorithm", "a"}, {"sender_key", "k"}, {"ciphertext", 42}},
       {{"algorithm", "a"}, {"sender_key", "k"}}, 0},
      {"wrongly typed optional texts are absent and logged",
       {{"algorithm", 1}, {"sender_key", "k"}, {"device_id", 5}, {"session_id", json::array()}},
       {{"algorithm", ""}, {"sender_key", "k"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture in each round makes the count start at zero; one shared by the loop would
    // add up the warnings of earlier cases.
    LogCapture logs;
    const auto content = record::read<RoomEncryptedContent>(c.content);
    EXPECT_EQ(record::write<json>(content), c.written);
    EXPECT_EQ(logs.titles(Level::warning).size(), c.warnings);
  }
}

TEST(RoomEncryptedContentTest, ShapesOfTheCiphertext) {
  LogCapture logs;
  // The entry with a numeric body fails its strict read and is left out, so one of the two
  // remains.
  const auto olm = record::read<RoomEncryptedContent>(
      json{{"ciphertext", {{"one", {{"body", "b"}, {"type", 1}}}, {"bad", {{"body", 1}, {"type", 1}}}}}});
  EXPECT_FALSE(olm.ciphertextMegolm);
  // Must hold before the map is dereferenced; ASSERT ends the test here, where EXPECT would go on
  // to read an empty optional.
  ASSERT_TRUE(olm.ciphertextOlm);
  ASSERT_EQ(olm.ciphertextOlm->size(), 1u);
  EXPECT_EQ(olm.ciphertextOlm->at("one").body, "b");
  EXPECT_EQ(olm.ciphertextOlm->at("one").type, 1);

  const auto megolm = record::read<RoomEncryptedContent>(json{{"ciphertext", "text"}});
  EXPECT_EQ(megolm.ciphertextMegolm, "text");
  EXPECT_FALSE(megolm.ciphertextOlm);

  // An object whose every entry is bad is still the Olm shape, empty.
  const auto allBad = record::read<RoomEncryptedContent>(json{{"ciphertext", {{"x", 1}}}});
  ASSERT_TRUE(allBad.ciphertextOlm);
  EXPECT_TRUE(allBad.ciphertextOlm->empty());

  // Neither shape: nothing at all is logged about it, at any level.
  logs.clear();
  // Algorithm and sender_key are supplied because their absence would log warnings of its own and
  // hide whether the ciphertext was silent.
  const auto number =
      record::read<RoomEncryptedContent>(json{{"algorithm", "a"}, {"sender_key", "k"}, {"ciphertext", 4}});
  EXPECT_FALSE(number.ciphertextMegolm);
  EXPECT_FALSE(number.ciphertextOlm);
  EXPECT_TRUE(logs.events().empty());
}

TEST(RoomEncryptedContentTest, BothCiphertextsSetWritesOlmAndComplains) {
  LogCapture logs;
  RoomEncryptedContent content;
  content.algorithm = "a";
  content.senderKey = "k";
  content.ciphertextMegolm = "megolm";
  // Reading fills at most one of the two fields, so this state can only be built by hand. Writing
  // it does not throw: the Olm map wins, the Megolm text is lost, and the conflict is logged at
  // the wtf level.
  content.ciphertextOlm = std::map<std::string, CiphertextInfo>{{"dev", {"body", 0}}};
  EXPECT_EQ(record::write<json>(content)["ciphertext"], json({{"dev", {{"body", "body"}, {"type", 0}}}}));
  EXPECT_EQ(logs.titles(Level::wtf),
            std::vector<std::string>{
                "ciphertextOlm and ciphertextMegolm are both set, which should never happen!"});
}

TEST(RoomEncryptedContentTest, CiphertextInfoIsStrict) {
  EXPECT_EQ(record::write<json>(record::read<CiphertextInfo>(json{{"body", "b"}, {"type", 2}})),
            json({{"body", "b"}, {"type", 2}}));
  // Both fields are required with exact types: a null body or a type given as the text "1" is
  // refused, not converted. The dropped Olm entries in the lenient cases depend on this.
  for (const json& bad : {json::object(), json({{"body", "b"}}), json({{"type", 1}}),
                          json({{"body", nullptr}, {"type", 1}}),
                          json({{"body", "b"}, {"type", "1"}}), json::array(), json("x")}) {
    EXPECT_ANY_THROW(record::read<CiphertextInfo>(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace matrix
