// The backup payload: a session's plaintext in the exact form the backup
// algorithm writes (pinned by the known answers), encrypted to the backup
// key, and the rows that cannot go up left out.

#include <gtest/gtest.h>

#include "matrix/encryption/generate_upload_keys.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::encryption {
namespace {

using nlohmann::json;

// Turns stored Megolm sessions into a key backup payload and checks it from both ends: the
// plaintext against a fixed answer, and the encrypted records by opening them with the matching
// private key. vectorSession() makes a live session from the fixture, toDb() pickles it into a
// row, and generateUploadKeysImplementation() takes the rows with a public key and gives back
// records by room id and then session id. A row can only be read when it was pickled under the key
// handed in as args.pickleKey, which the second test uses to spoil one.
const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }
std::string str(const json& value) { return value.get<std::string>(); }

class GenerateUploadKeysTest : public ::testing::Test {
 protected:
  // Runs before the body of each test, so the library is initialised before a session or key is
  // created.
  void SetUp() override { olm::initOlmLibrary(); }

  // The Megolm session of the known answers, as an m.room_key brought it.
  SessionKey vectorSession() {
    const auto& megolm = vectors("olm-megolm.json").at("megolm");
    const auto& exported = megolm.at("exported_room_key");
    SessionKey session;
    session.inboundGroupSession =
        std::make_shared<olm::InboundGroupSession>(olm::InboundGroupSession::create(str(megolm.at("session_key"))));
    session.content = {{"algorithm", kMegolmAlgorithm},
                       {"room_id", megolm.at("room_id")},
                       {"session_id", megolm.at("session_id")},
                       {"session_key", megolm.at("session_key")}};
    session.senderKey = str(exported.at("sender_key"));
    session.senderClaimedKeys = {{"ed25519", str(exported.at("sender_claimed_keys").at("ed25519"))}};
    session.roomId = str(megolm.at("room_id"));
    session.sessionId = str(megolm.at("session_id"));
    return session;
  }

  PickleKeyBytes pickleKey = toPickleKey("@alice:example.org");
};

TEST_F(GenerateUploadKeysTest, ASessionsPlaintextIsTheKnownAnswerAndDecryptsUnderTheBackupKey) {
  const auto& backup = vectors("key-backup.json");
  const auto session = vectorSession();
  EXPECT_EQ(backupSessionPlaintext(session), str(backup.at("session_data_plaintext")));

  GenerateUploadKeysArgs args;
  args.pubkey = str(backup.at("backup_public_key"));
  args.pickleKey = pickleKey;
  args.legacyKeyText = "@alice:example.org";
  // The second member of the pair is the verified flag; it comes back as isVerified on the record.
  args.dbSessions.push_back({session.toDb(pickleKey), true});
  // A forwarded copy that starts later, with its chain.
  auto forwarded = vectorSession();
  // The copy keeps its session id, so the other room is what gives it a record of its own.
  forwarded.roomId = "!other:example.org";
  forwarded.inboundGroupSession = std::make_shared<olm::InboundGroupSession>(
      olm::InboundGroupSession::import(str(vectors("olm-megolm.json").at("megolm").at("exported_at_index_1"))));
  // Two hops in the chain are what forwardedCount counts further down.
  forwarded.content["forwarding_curve25519_key_chain"] = {"hop1", "hop2"};
  args.dbSessions.push_back({forwarded.toDb(pickleKey), false});

  const auto payload = generateUploadKeysImplementation(args);
  ASSERT_EQ(payload.rooms.size(), 2u);
  auto decryption = olm::PkDecryption::fromPrivateKey(str(backup.at("backup_private_key_base64")));
  const auto open = [&](const KeyBackupData& record) {
    const auto& data = record.sessionData;
    return json::parse(decryption.decrypt({str(data.at("ciphertext")), str(data.at("mac")), str(data.at("ephemeral"))}));
  };

  const auto& direct = payload.rooms.at(session.roomId).sessions.at(session.sessionId);
  EXPECT_EQ(direct.firstMessageIndex, 0);
  EXPECT_EQ(direct.forwardedCount, 0);
  EXPECT_TRUE(direct.isVerified);
  // Compared as parsed JSON, so key order does not matter here; the exact text is pinned at the
  // top of the test.
  EXPECT_EQ(open(direct), json::parse(str(backup.at("session_data_plaintext"))));

  const auto& later = payload.rooms.at("!other:example.org").sessions.at(session.sessionId);
  EXPECT_EQ(later.firstMessageIndex, 1);
  EXPECT_EQ(later.forwardedCount, 2);
  EXPECT_FALSE(later.isVerified);
  const auto plaintext = open(later);
  EXPECT_EQ(plaintext.at("forwarding_curve25519_key_chain"), json({"hop1", "hop2"}));
  // The copy was imported at index 1 and is exported again at its first known index, so the key
  // text comes out unchanged.
  EXPECT_EQ(plaintext.at("session_key"), vectors("olm-megolm.json").at("megolm").at("exported_at_index_1"));
}

TEST_F(GenerateUploadKeysTest, ARowWhosePickleCannotBeReadIsLeftOut) {
  GenerateUploadKeysArgs args;
  args.pubkey = olm::PkDecryption::create().publicKey();
  args.pickleKey = pickleKey;
  args.legacyKeyText = "@alice:example.org";
  auto unreadable = vectorSession().toDb(pickleKey);
  // The rest of the row stays valid, so the pickle alone decides that it is left out.
  unreadable.pickle = "not a pickle";
  args.dbSessions.push_back({unreadable, false});
  // Pickled under another account's key.
  args.dbSessions.push_back({vectorSession().toDb(toPickleKey("@mallory:example.org")), false});
  // Both rows are skipped without a throw, and their room gets no empty entry either.
  EXPECT_TRUE(generateUploadKeysImplementation(args).rooms.empty());

  // A backup key that is no Curve25519 key fails the whole payload.
  args.pubkey = "short";
  EXPECT_ANY_THROW(generateUploadKeysImplementation(args));
}

}  // namespace
}  // namespace matrix::encryption
