// The Olm, Megolm, signing, SAS and key-backup known answers, reproduced byte
// for byte through the layer with the vectors' fixed randomness.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/keys.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/olm/sas.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/utils/canonical_json.hpp"
#include "tests/support/hex.hpp"
#include "tests/matrix/encryption/olm/olm_test_support.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::olm {
namespace {

using nlohmann::json;
using matrix::olm::test_support::libraryErrorOf;
using tandrel::testing::fromHex;

// Rebuilds known results from fixed inputs and compares them exactly. The tests load JSON
// documents through vectors, turn hex fields into private keys or randomness with fromHex, and
// hand these to the layer in place of fresh random bytes, so the output can be repeated. Sending
// sessions move on with each message, so the messages must be encrypted in the order in which the
// vectors list them. The SAS and backup tests also redo the derivation with plain HKDF, which
// shows where a mismatch begins.
std::string str(const json& value) { return value.get<std::string>(); }

const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }

class OlmVectorsTest : public testing::Test {
 protected:
  void SetUp() override { initOlmLibrary(); }
};

TEST_F(OlmVectorsTest, FixedOutboundMegolmSessionGivesItsKeyAndMessages) {
  const auto megolm = vectors("olm-megolm.json").at("megolm");
  auto outbound = OutboundGroupSession::create(fromHex(megolm.at("outbound_random_hex")));
  EXPECT_EQ(outbound.id(), str(megolm.at("session_id")));
  EXPECT_EQ(outbound.sessionKey(), str(megolm.at("session_key")));
  for (const auto& message : megolm.at("messages")) {
    // Read before encrypt, which uses the current index and then moves it on. The three messages
    // take 0, 1 and 2, which leaves 3 for the check after the loop.
    EXPECT_EQ(outbound.messageIndex(), message.at("message_index"));
    EXPECT_EQ(outbound.encrypt(message.at("plaintext").get<std::string>()), str(message.at("ciphertext")));
  }
  EXPECT_EQ(outbound.messageIndex(), 3u);
}

TEST_F(OlmVectorsTest, InboundMegolmSessionDecryptsAndExportsAtEachIndex) {
  const auto megolm = vectors("olm-megolm.json").at("megolm");
  auto inbound = InboundGroupSession::create(megolm.at("session_key").get<std::string>());
  EXPECT_EQ(inbound.id(), str(megolm.at("session_id")));
  EXPECT_EQ(inbound.firstKnownIndex(), 0u);
  EXPECT_EQ(inbound.exportAt(0), str(megolm.at("exported_at_index_0")));
  EXPECT_EQ(inbound.exportAt(1), str(megolm.at("exported_at_index_1")));
  // The export at index 1 just above must not have moved the session: its first known index is
  // still 0, and the loop below decrypts from the first message on.
  EXPECT_EQ(inbound.exportAtFirstKnownIndex(), str(megolm.at("exported_room_key").at("session_key")));
  for (const auto& message : megolm.at("messages")) {
    const auto decrypted = inbound.decrypt(message.at("ciphertext").get<std::string>());
    EXPECT_EQ(decrypted.plaintext, str(message.at("plaintext")));
    EXPECT_EQ(decrypted.messageIndex, message.at("message_index"));
  }
}

TEST_F(OlmVectorsTest, KeyExportedAtIndexOneRefusesIndexZero) {
  const auto megolm = vectors("olm-megolm.json").at("megolm");
  // A Megolm ratchet only runs forward, so a key exported at index 1 opens messages 1 and 2 but
  // cannot be turned back to open message 0.
  auto imported = InboundGroupSession::import(megolm.at("exported_at_index_1").get<std::string>());
  EXPECT_EQ(imported.id(), str(megolm.at("session_id")));
  EXPECT_EQ(imported.firstKnownIndex(), 1u);
  EXPECT_EQ(imported.exportAtFirstKnownIndex(), str(megolm.at("exported_at_index_1")));
  const auto& messages = megolm.at("messages");
  EXPECT_EQ(libraryErrorOf([&] { imported.decrypt(messages[0].at("ciphertext").get<std::string>()); }), str(megolm.at("decrypting_index_0_with_the_index_1_export").at("libolm_error")));
  // Comes after the refused message, and so shows that the failure left the session usable.
  EXPECT_EQ(imported.decrypt(messages[1].at("ciphertext").get<std::string>()).plaintext, str(messages[1].at("plaintext")));
  EXPECT_EQ(imported.decrypt(messages[2].at("ciphertext").get<std::string>()).messageIndex, 2u);
}

TEST_F(OlmVectorsTest, OlmSessionBetweenFixedAccountsGivesTheKnownMessages) {
  const auto olm = vectors("olm-megolm.json").at("olm");
  const auto& alice = olm.at("alice");
  const auto& bob = olm.at("bob");
  const auto& messages = olm.at("messages");

  auto aliceAccount = Account::create(fromHex(alice.at("account_random_hex")));
  EXPECT_EQ(aliceAccount.identityKeys().curve25519, str(alice.at("curve25519")));
  EXPECT_EQ(aliceAccount.identityKeys().ed25519, str(alice.at("ed25519")));

  // freshBob serves only to check that the fixed inputs give the known identity and one-time keys.
  // The session is opened further down by bobAccount, which is read from the stored pickle.
  auto freshBob = Account::create(fromHex(bob.at("account_random_hex")));
  EXPECT_EQ(freshBob.identityKeys().curve25519, str(bob.at("curve25519")));
  freshBob.generateOneTimeKeys(1, fromHex(bob.at("one_time_key_private_hex")));
  EXPECT_EQ(freshBob.oneTimeKeys(),
            (std::map<std::string, std::string>{{bob.at("one_time_key_id"), bob.at("one_time_key")}}));

  auto toBob = aliceAccount.createOutboundSession(bob.at("curve25519").get<std::string>(),
                                                  bob.at("one_time_key").get<std::string>(),
                                                  fromHex(alice.at("outbound_session_random_hex")));
  EXPECT_EQ(toBob.id(), str(olm.at("session_id")));
  // Both are pre-key messages because Alice has had no reply yet. They are given no randomness, as
  // the session already got its sending chain when it was created.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(toBob.encrypt(messages[i].at("plaintext").get<std::string>(), {}),
              (OlmMessage{OlmMessage::preKey, messages[i].at("body")}));
  }

  // Bob's stored account, in the older pickle format, taken before the
  // one-time key was used.
  auto bobAccount = Account::fromOlmPickle(bob.at("account_pickle").get<std::string>(),
                                           bob.at("pickle_key_utf8").get<std::string>());
  EXPECT_EQ(bobAccount.identityKeys().ed25519, str(bob.at("ed25519")));
  // The first body does two jobs in one call: it opens the session and is itself decrypted. The
  // call also removes the one-time key from the account.
  auto [fromAlice, plaintext] = bobAccount.createInboundSession(alice.at("curve25519").get<std::string>(),
                                                                messages[0].at("body").get<std::string>());
  EXPECT_EQ(plaintext, str(messages[0].at("plaintext")));
  EXPECT_EQ(fromAlice.id(), str(olm.at("session_id")));
  EXPECT_TRUE(bobAccount.oneTimeKeys().empty()) << "the used one-time key is gone";
  // The second pre-key message goes to the open session and not to createInboundSession, since the
  // one-time key it was made with is already gone.
  EXPECT_EQ(fromAlice.decrypt({OlmMessage::preKey, messages[1].at("body")}), str(messages[1].at("plaintext")));

  // Bob's first reply starts his own sending chain with a new ratchet key, so unlike Alice's two
  // messages it needs randomness. It is a normal message because he has already received one from
  // her.
  const auto reply = fromAlice.encrypt(messages[2].at("plaintext").get<std::string>(),
                                       fromHex(messages[2].at("bob_encrypt_random_hex")));
  EXPECT_EQ(reply, (OlmMessage{OlmMessage::normal, messages[2].at("body")}));
  EXPECT_EQ(toBob.decrypt(reply), str(messages[2].at("plaintext")));
}

TEST_F(OlmVectorsTest, SigningKeysReproduceThePrintedSignatures) {
  const auto signing = vectors("signing.json");
  // The printed seed has non-zero unused bits in its last character.
  const auto key = PkSigning::fromPrivateKey(signing.at("signing_key").at("seed_as_printed").get<std::string>());
  EXPECT_EQ(key.publicKey(), str(signing.at("signing_key").at("public_key")));
  // Compared as bytes, not as text: 43 base64 characters carry 258 bits for a 256-bit seed, and
  // encoding the seed again need not give back the 2 spare bits as printed.
  EXPECT_EQ(base64decodeUnpadded(key.privateKey()), fromHex(signing.at("signing_key").at("seed_hex")));
  const auto publicKey = Ed25519PublicKey::fromBase64(key.publicKey());
  for (const auto& example : signing.at("json_signing")) {
    // The signature covers the canonical text, so the printed JSON is parsed and written out
    // again; signing it as printed would make its spacing and key order count.
    const auto text = canonicalJson(json::parse(example.at("input_json_as_printed").get<std::string>()));
    EXPECT_EQ(text, str(example.at("signed_text_canonical")));
    EXPECT_EQ(key.sign(text), str(example.at("signature")));
    EXPECT_NO_THROW(publicKey.verify(text, Ed25519Signature::fromBase64(example.at("signature").get<std::string>())));
  }

  const auto& device = signing.at("device_keys_signing");
  const auto deviceKey = PkSigning::fromPrivateKey(encodeBase64Unpadded(fromHex(device.at("ed25519_seed_hex"))));
  EXPECT_EQ(deviceKey.publicKey(), str(device.at("ed25519_public_key")));
  // A copy, so the erasures leave the loaded vectors alone. Both fields must go before signing: a
  // signature cannot cover itself, and Matrix keeps unsigned outside the signed text.
  auto signable = device.at("input");
  signable.erase("signatures");
  signable.erase("unsigned");
  EXPECT_EQ(canonicalJson(signable), str(device.at("signed_text_canonical")));
  EXPECT_EQ(deviceKey.sign(canonicalJson(signable)), str(device.at("signature")));
}

TEST_F(OlmVectorsTest, AccountSignaturesVerifyUnderItsIdentityKeyAndNothingElse) {
  const auto alice = vectors("olm-megolm.json").at("olm").at("alice");
  const auto account = Account::create(fromHex(alice.at("account_random_hex")));
  const auto key = Ed25519PublicKey::fromBase64(account.identityKeys().ed25519);
  const auto signature = Ed25519Signature::fromBase64(account.sign("{\"one\":1}"));
  EXPECT_NO_THROW(key.verify("{\"one\":1}", signature));
  // The same signature is tried on a changed text here and under another key below. Both give
  // BAD_MESSAGE_MAC, which libolm also uses for a failed Ed25519 check.
  EXPECT_EQ(libraryErrorOf([&] { key.verify("{\"one\":2}", signature); }), "BAD_MESSAGE_MAC");
  const auto otherKey = Ed25519PublicKey::fromBase64(str(vectors("signing.json").at("signing_key").at("public_key")));
  EXPECT_EQ(libraryErrorOf([&] { otherKey.verify("{\"one\":1}", signature); }), "BAD_MESSAGE_MAC");
}

TEST_F(OlmVectorsTest, SasSidesAgreeOnTheKnownBytesAndMacs) {
  const auto sas = vectors("sas.json");
  for (const auto& scenario : sas.at("scenarios")) {
    SCOPED_TRACE(scenario.at("name").get<std::string>());
    const auto& starter = scenario.at("start_sender");
    const auto& accepter = scenario.at("accept_sender");
    auto startSide = Sas::create(fromHex(starter.at("ephemeral_private_hex")));
    auto acceptSide = Sas::create(fromHex(accepter.at("ephemeral_private_hex")));
    EXPECT_EQ(startSide.publicKey(), str(starter.at("ephemeral_public")));
    EXPECT_EQ(acceptSide.publicKey(), str(accepter.at("ephemeral_public")));
    // Each side needs the other's public key before it can derive anything; until then
    // generateBytes and calculateMac fail with OLM_SAS_THEIR_KEY_NOT_SET.
    startSide.setTheirKey(acceptSide.publicKey());
    acceptSide.setTheirKey(startSide.publicKey());

    const auto sharedSecret = fromHex(scenario.at("shared_secret_hex"));
    for (const auto& [protocol, agreement] : scenario.at("key_agreement").items()) {
      SCOPED_TRACE(protocol);
      const auto info = agreement.at("info").get<std::string>();
      const auto expected = fromHex(agreement.at("sas_bytes_6_hex"));
      // Both sides must pass the same info text, since it goes into the derivation and another
      // text would give other bytes.
      EXPECT_EQ(startSide.generateBytes(info, 6), expected);
      EXPECT_EQ(acceptSide.generateBytes(info, 6), expected);
      // The bytes are HKDF of the known shared secret.
      EXPECT_EQ(hkdfSha256(sharedSecret, {}, info, 6), expected);
    }

    for (const auto& direction : scenario.at("mac")) {
      for (const auto& mac : direction.at("macs")) {
        const auto input = mac.at("input").get<std::string>();
        const auto info = mac.at("info").get<std::string>();
        SCOPED_TRACE(info);
        for (const auto* side : {&startSide, &acceptSide}) {
          EXPECT_EQ(side->calculateMac(input, info), str(mac.at("hkdf-hmac-sha256.v2")));
          EXPECT_EQ(side->calculateOldMac(input, info), str(mac.at("hkdf-hmac-sha256")));
        }
        // Takes the MAC apart: info goes only into deriving a 32-byte key from the shared secret,
        // and the HMAC under that key runs over input alone.
        const auto macKey = hkdfSha256(sharedSecret, {}, info, 32);
        const auto raw = hmacSha256(macKey, bytesOf(input));
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), fromHex(mac.at("hmac_sha256_raw_hex")));
      }
    }
  }
}

TEST_F(OlmVectorsTest, KeyBackupSessionEncryptsWithTheFixedEphemeralKeyAndDecrypts) {
  const auto backup = vectors("key-backup.json");
  const auto& sessionData = backup.at("session_data");
  // Serves both directions: it is decrypted first with the private key, then expected back from
  // encrypt, which is given only the public key.
  const PkMessage expected{sessionData.at("ciphertext"), sessionData.at("mac"), sessionData.at("ephemeral")};

  auto decryption = PkDecryption::fromPrivateKey(backup.at("backup_private_key_base64").get<std::string>());
  EXPECT_EQ(decryption.publicKey(), str(backup.at("backup_public_key")));
  EXPECT_EQ(decryption.privateKey(), str(backup.at("backup_private_key_base64")));
  EXPECT_EQ(decryption.decrypt(expected), str(backup.at("session_data_plaintext")));

  PkEncryption encryption(backup.at("backup_public_key").get<std::string>());
  // The given ephemeral private key settles the key agreement, so the ciphertext, the MAC and the
  // ephemeral public key come out the same on each run.
  EXPECT_EQ(encryption.encrypt(backup.at("session_data_plaintext").get<std::string>(),
                               fromHex(backup.at("ephemeral_private_hex"))),
            expected);

  // ECDH then HKDF to 80 bytes: the AES key, the MAC key and the IV.
  const auto& derived = backup.at("derived");
  // The 80 bytes split as 32 + 32 + 16, at offsets 0 to 31, 32 to 63 and 64 to 79.
  const auto keys = hkdfSha256(fromHex(derived.at("shared_secret_hex")), {}, "", 80);
  EXPECT_EQ(Bytes(keys.begin(), keys.begin() + 32), fromHex(derived.at("aes_key_hex")));
  EXPECT_EQ(Bytes(keys.begin() + 32, keys.begin() + 64), fromHex(derived.at("mac_key_hex")));
  EXPECT_EQ(Bytes(keys.begin() + 64, keys.end()), fromHex(derived.at("iv_hex")));
}

}  // namespace
}  // namespace matrix::olm
