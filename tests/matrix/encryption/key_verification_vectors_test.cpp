// The known answers of the verification formats, through the computations
// the verification runs: SAS info texts, numbers and emoji, the commitment,
// the MAC info texts and both MAC forms, the emoji table, and QR payloads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/encryption/key_verification.hpp"
#include "matrix/encryption/key_verification_qr.hpp"
#include "matrix/encryption/key_verification_sas.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/sas.hpp"
#include "matrix/src/utils/canonical_json.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::encryption {
namespace {

using nlohmann::json;
using tandrel::testing::fromHex;

// Runs the verification computations on recorded scenarios and compares each intermediate text as
// well as the result, so a mismatch shows at the step where it arises. For SAS, two Sas objects
// are made from fixed private keys and exchange public keys; from then on both must derive the
// same bytes and MACs. The info texts depend on who started and who accepted, or on who sends the
// MAC and who receives it, so the order of the parties matters throughout. The remaining tests pin
// the bit grouping, the emoji table, the QR byte layout and the choice of QR support, which need
// no key exchange.
std::string str(const json& value) { return value.get<std::string>(); }

// The cast to unsigned char comes before the shift because a plain char may be signed: byte 0xf0
// would then be negative and index outside the digits. With the cast it gives 15 and 0, hence
// "f0".
std::string toHex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const auto byte : bytes) {
    hex += digits[static_cast<unsigned char>(byte) >> 4];
    hex += digits[static_cast<unsigned char>(byte) & 0xf];
  }
  return hex;
}

class KeyVerificationVectorsTest : public ::testing::Test {
 protected:
  void SetUp() override { olm::initOlmLibrary(); }
  const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }
};

// The public key is part of the party because the SAS info text is built from it along with the
// user and device id.
sas::Party party(const json& side) {
  return {str(side.at("user_id")), str(side.at("device_id")), str(side.at("ephemeral_public"))};
}

TEST_F(KeyVerificationVectorsTest, SasInfoNumbersEmojiAndCommitmentMatchBothScenarios) {
  for (const auto& scenario : vectors("sas.json").at("scenarios")) {
    SCOPED_TRACE(str(scenario.at("name")));
    const auto starter = party(scenario.at("start_sender"));
    const auto accepter = party(scenario.at("accept_sender"));
    const auto transactionId = str(scenario.at("transaction_id"));
    EXPECT_EQ(canonicalJson(scenario.at("start_content")), str(scenario.at("start_canonical_json")));
    EXPECT_EQ(sas::commitment("sha256", accepter.publicKey, str(scenario.at("start_canonical_json"))),
              str(scenario.at("commitment")));

    // Fixed private keys instead of random ones make the derived bytes repeatable, so they can be
    // compared with recorded answers.
    auto startSide = olm::Sas::create(fromHex(scenario.at("start_sender").at("ephemeral_private_hex")));
    auto acceptSide = olm::Sas::create(fromHex(scenario.at("accept_sender").at("ephemeral_private_hex")));
    // Both directions are needed before bytes or MACs are derived: each side combines its own
    // private key with the other's public one.
    startSide.setTheirKey(acceptSide.publicKey());
    acceptSide.setTheirKey(startSide.publicKey());
    // The key pairs stay the same for each protocol; what changes the bytes is the info text.
    for (const auto& [protocol, agreement] : scenario.at("key_agreement").items()) {
      SCOPED_TRACE(protocol);
      const auto info = sas::sasInfo(protocol, starter, accepter, transactionId);
      EXPECT_EQ(info, str(agreement.at("info")));
      const auto bytes = startSide.generateBytes(info, 6);
      // The starter comes first in the info on both sides. If each side put itself first, the two
      // would show different numbers and emoji.
      EXPECT_EQ(bytes, acceptSide.generateBytes(info, 6));
      EXPECT_EQ(sas::numbers(bytes), agreement.at("decimal_from_first_5_bytes").get<std::vector<int>>());
      EXPECT_EQ(sas::emojiNumbers(bytes), agreement.at("emoji_indices").get<std::vector<int>>());
      std::vector<std::string> emoji, names;
      for (const auto number : sas::emojiNumbers(bytes)) {
        emoji.push_back(KeyVerificationEmoji{number}.emoji());
        names.push_back(KeyVerificationEmoji{number}.name());
      }
      EXPECT_EQ(emoji, agreement.at("emoji").get<std::vector<std::string>>());
      EXPECT_EQ(names, agreement.at("emoji_descriptions").get<std::vector<std::string>>());
    }

    for (const auto& direction : scenario.at("mac")) {
      SCOPED_TRACE(str(direction.at("direction")));
      const auto& sender = direction.at("mac_sender");
      // Either side can be the MAC sender, so the user and device id decide who the receiver is.
      // Both are compared, which also tells apart two devices of one user.
      const bool startSends = str(sender.at("user_id")) == starter.userId && str(sender.at("device_id")) == starter.deviceId;
      const auto& receiver = startSends ? accepter : starter;
      const auto baseInfo = sas::macBaseInfo(str(sender.at("user_id")), str(sender.at("device_id")), receiver.userId,
                                             receiver.deviceId, transactionId);
      EXPECT_EQ(baseInfo, str(direction.at("base_info")));
      const auto& macs = direction.at("macs");
      // Inputs, infos and the recorded macs run in parallel: the device key, the master key, then
      // the sorted list of key ids.
      const std::vector<std::string> inputs = {str(sender.at("device_ed25519")), str(sender.at("master_ed25519")),
                                               str(direction.at("key_ids_sorted"))};
      const std::vector<std::string> infos = {baseInfo + "ed25519:" + str(sender.at("device_id")),
                                              baseInfo + "ed25519:" + str(sender.at("master_ed25519")),
                                              baseInfo + "KEY_IDS"};
      ASSERT_EQ(macs.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(str(macs[i].at("input")), inputs[i]);
        EXPECT_EQ(str(macs[i].at("info")), infos[i]);
        // The shared secret is the same on both sides, so the receiver can recompute the sender's
        // MAC; each method is checked from either end.
        for (const auto* side : {&startSide, &acceptSide}) {
          for (const char* method : {"hkdf-hmac-sha256.v2", "hkdf-hmac-sha256"}) {
            EXPECT_EQ(sas::calculateMac(*side, method, inputs[i], infos[i]), str(macs[i].at(method))) << method;
          }
        }
      }
      const auto& content = direction.at("m.key.verification.mac_content_v2");
      EXPECT_EQ(str(content.at("keys")), str(macs[2].at("hkdf-hmac-sha256.v2")));
      // One entry for the device key and one for the master key; the MAC over the list of key ids
      // goes into "keys" instead.
      EXPECT_EQ(content.at("mac").size(), 2u);
    }
  }
}

TEST_F(KeyVerificationVectorsTest, UnknownParametersFailWithTheirOwnTexts) {
  const auto sas = olm::Sas::create();
  // Catches only std::invalid_argument and gives back its text. Another exception type escapes and
  // fails the test, and a call that does not throw shows up as "no error".
  const auto failure = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(failure([] { sas::commitment("sha512", "k", "{}"); }), "Unknown hash method");
  EXPECT_EQ(failure([] { sas::sasInfo("curve448", {}, {}, "t"); }), "Unknown key agreement protocol");
  // The comparison is exact, so the spelling belongs to what is pinned.
  EXPECT_EQ(failure([&] { sas::calculateMac(sas, "hmac-sha256", "in", "info"); }),
            "Unknown message authentification code");
}

TEST_F(KeyVerificationVectorsTest, BytesBecomeGroupsMostSignificantBitFirst) {
  const std::vector<std::uint8_t> ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Thirteen one bits make 8191, and 1000 is added to each group, giving 9191. Three groups take
  // 39 bits, which the first five bytes cover.
  EXPECT_EQ(sas::numbers(ones), (std::vector<int>{9191, 9191, 9191}));
  // Seven groups of 6 bits take 42 of the 48 bits; six one bits make 63, the last entry of the
  // table.
  EXPECT_EQ(sas::emojiNumbers(ones), (std::vector<int>(7, 63)));
  const std::vector<std::uint8_t> zeros(6, 0);
  EXPECT_EQ(sas::numbers(zeros), (std::vector<int>{1000, 1000, 1000}));
  // 1000 0000 | 0000 0... : the first group of 13 bits is 4096.
  EXPECT_EQ(sas::bytesToInt(std::vector<std::uint8_t>{0x80, 0x00}, 13), (std::vector<int>{4096}));
  EXPECT_EQ(sas::bytesToInt(std::vector<std::uint8_t>{0x80}, 13), (std::vector<int>{})) << "an unfinished group is dropped";
}

TEST_F(KeyVerificationVectorsTest, TheEmojiTableIsTheSpecificationsSixtyFour) {
  const auto& entries = vectors("sas-emoji.json").at("entries");
  ASSERT_EQ(entries.size(), 64u);
  ASSERT_EQ(sas::emojiTable().size(), 64u);
  for (const auto& entry : entries) {
    const KeyVerificationEmoji emoji{entry.at("number").get<int>()};
    EXPECT_EQ(toHex(emoji.emoji()), str(entry.at("utf8_hex"))) << str(entry.at("description"));
    EXPECT_EQ(emoji.name(), str(entry.at("description")));
  }
  // Numbers outside 0 to 63 give empty texts rather than reaching past the table.
  EXPECT_EQ(KeyVerificationEmoji{64}.emoji(), "");
  EXPECT_EQ(KeyVerificationEmoji{-1}.name(), "");
}

TEST_F(KeyVerificationVectorsTest, QrPayloadsAreTheKnownBytes) {
  for (const auto& entry : vectors("qr-code.json").at("cases")) {
    SCOPED_TRACE(str(entry.at("name")));
    const auto payload = qrPayload(static_cast<QRMode>(entry.at("mode").get<int>()), str(entry.at("transaction_id")),
                                   str(entry.at("first_key")), str(entry.at("second_key")), str(entry.at("secret")));
    // The whole payload is compared, so the order of mode, transaction id, keys and secret is
    // pinned as well.
    EXPECT_EQ(payload, fromHex(entry.at("payload_hex")));
    EXPECT_EQ(payload.size(), entry.at("payload_length").get<std::size_t>());
  }
  const auto& first = vectors("qr-code.json").at("cases").at(0);
  // A transaction id of 40 bytes has the length 0x0028. The length is written high byte first at
  // offsets 8 and 9, and the id itself fills offsets 10 to 49.
  const std::string forty(40, 'x');
  const auto payload = qrPayload(QRMode::verifyOtherUser, forty, str(first.at("first_key")),
                                 str(first.at("second_key")), str(first.at("secret")));
  ASSERT_GT(payload.size(), 10u);
  EXPECT_EQ(payload[8], 0x00);
  EXPECT_EQ(payload[9], 0x28);
  EXPECT_EQ(std::string(payload.begin() + 10, payload.begin() + 50), forty);
}

TEST_F(KeyVerificationVectorsTest, QrIsSupportedOnlyWhenOneShowsWhatTheOtherScans) {
  // One side must show and the other scan, in either direction. Two that both show do not fit, and
  // sharing the SAS and reciprocate methods is not enough without a QR method.
  const struct {
    std::vector<std::string> ours, theirs;
    bool supported;
  } cases[] = {
      {{kQrShowMethod}, {kQrScanMethod}, true},
      {{kQrScanMethod}, {kQrShowMethod}, true},
      {{kQrShowMethod}, {kQrShowMethod}, false},
      {{"m.sas.v1", "m.reciprocate.v1"}, {"m.sas.v1", "m.reciprocate.v1"}, false},
      {{}, {kQrScanMethod}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isQrSupported(c.ours, c.theirs), c.supported);
}

}  // namespace
}  // namespace matrix::encryption
