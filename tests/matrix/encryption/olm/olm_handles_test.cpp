// Pickles, wiping of freed objects, and hostile input at the layer's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/keys.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/olm/sas.hpp"
#include "tests/support/hex.hpp"
#include "tests/matrix/encryption/olm/olm_test_support.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::olm {
namespace {

using nlohmann::json;
using matrix::olm::test_support::libraryErrorOf;
using tandrel::testing::fromHex;

// Checks the Olm layer at the points where objects are stored, freed or given bad input, and
// compares refused calls with an exact error text. The fixture initialises the library ahead of
// each test, Pair::make supplies two accounts with a session open between them, and libraryErrorOf
// turns a thrown OlmException into text that can be compared. Two pieces of state outlive a single
// test, the library's initialised flag and the global wipe list, so a test that changes either one
// also resets it.
std::string str(const json& value) { return value.get<std::string>(); }

const json& olmVectors() { return tandrel::testing::knownAnswers("olm-megolm.json"); }

// The three listed bytes are followed by 29 zero bytes. The two keys differ only in their first
// and third bytes, so the wrong key still has the right length.
constexpr std::array<std::uint8_t, 32> keyA{1, 2, 3};
constexpr std::array<std::uint8_t, 32> keyB{3, 2, 1};

class OlmHandlesTest : public testing::Test {
 protected:
  // Runs before each test, so initOlmLibrary has to accept being called again when the library is
  // already initialised.
  void SetUp() override { initOlmLibrary(); }
};

// A fresh pair of sessions between two accounts.
struct Pair {
  Account alice;
  Account bob;
  Session toBob;
  Session fromAlice;

  // Bob's side can only be opened by a real message, so the whole exchange is played: Bob offers a
  // one-time key, Alice opens a session with it, and her first message opens his. That message is
  // used up here, so a test's next toBob.encrypt gives the session's second message.
  static Pair make() {
    auto alice = Account::create();
    auto bob = Account::create();
    // Has to come before the outbound session, which takes the first entry of oneTimeKeys(). With
    // no key generated the map would be empty and begin() could not be dereferenced.
    bob.generateOneTimeKeys(1);
    auto toBob =
        alice.createOutboundSession(bob.identityKeys().curve25519, bob.oneTimeKeys().begin()->second);
    auto first = toBob.encrypt("hello");
    auto inbound = bob.createInboundSession(alice.identityKeys().curve25519, first.body);
    return {std::move(alice), std::move(bob), std::move(toBob), std::move(inbound.session)};
  }
};

TEST_F(OlmHandlesTest, EachPickleReadsBackUnderItsKeyAndFailsCleanlyUnderAnother) {
  auto pair = Pair::make();
  auto outbound = OutboundGroupSession::create();
  auto inbound = InboundGroupSession::create(outbound.sessionKey());

  struct Case {
    const char* name;
    std::function<std::string(PickleKey)> pickle;
    // What the object read back says about itself, to compare with the original.
    std::function<std::string(const std::string&, PickleKey)> restore;
    // Taken from the original while the table is built. The objects must not advance after that,
    // since a session key or an export is compared as whole text.
    std::string identity;
  };
  const std::vector<Case> cases = {
      {"account", [&](PickleKey key) { return pair.alice.pickle(key); },
       [](const std::string& pickle, PickleKey key) { return Account::fromPickle(pickle, key).identityKeys().ed25519; },
       pair.alice.identityKeys().ed25519},
      {"olm session", [&](PickleKey key) { return pair.toBob.pickle(key); },
       [](const std::string& pickle, PickleKey key) { return Session::fromPickle(pickle, key).id(); },
       pair.toBob.id()},
      {"outbound group session", [&](PickleKey key) { return outbound.pickle(key); },
       [](const std::string& pickle, PickleKey key) {
         return OutboundGroupSession::fromPickle(pickle, key).sessionKey();
       },
       outbound.sessionKey()},
      {"inbound group session", [&](PickleKey key) { return inbound.pickle(key); },
       [](const std::string& pickle, PickleKey key) {
         return InboundGroupSession::fromPickle(pickle, key).exportAtFirstKnownIndex();
       },
       inbound.exportAtFirstKnownIndex()},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto pickle = testCase.pickle(keyA);
    EXPECT_EQ(testCase.restore(pickle, keyA), testCase.identity);
    const auto error = libraryErrorOf([&] { testCase.restore(pickle, keyB); });
    EXPECT_TRUE(error == "BAD_ACCOUNT_KEY") << error;
    // Half a pickle only has to fail in some way; unlike the wrong key above, the exact text is
    // not fixed.
    EXPECT_NE(libraryErrorOf([&] { testCase.restore(pickle.substr(0, pickle.size() / 2), keyA); }), "no error");
    EXPECT_EQ(libraryErrorOf([&] { testCase.restore("", keyA); }), "CORRUPTED_PICKLE");
  }
}

TEST_F(OlmHandlesTest, RestoredSessionsGoOnWhereTheyStopped) {
  auto pair = Pair::make();
  auto restored = Session::fromPickle(pair.fromAlice.pickle(keyA), keyA);
  EXPECT_EQ(restored.decrypt(pair.toBob.encrypt("after restore")), "after restore");

  auto outbound = OutboundGroupSession::create();
  auto inbound = InboundGroupSession::create(outbound.sessionKey());
  // Moves the index from 0 to 1 before the pickle is taken, so a restore that began again at 0
  // would show. The ciphertext is dropped: inbound never sees message 0 and has to step forward by
  // itself to open "two" at index 1.
  outbound.encrypt("one");
  auto restoredOutbound = OutboundGroupSession::fromPickle(outbound.pickle(keyA), keyA);
  EXPECT_EQ(restoredOutbound.messageIndex(), 1u);
  const auto decrypted = inbound.decrypt(restoredOutbound.encrypt("two"));
  EXPECT_EQ(decrypted.plaintext, "two");
  EXPECT_EQ(decrypted.messageIndex, 1u);
}

TEST_F(OlmHandlesTest, OlderFormatPickleReadsWithItsKeyTextOnly) {
  const auto& bob = olmVectors().at("olm").at("bob");
  const auto pickle = bob.at("account_pickle").get<std::string>();
  const auto keyText = bob.at("pickle_key_utf8").get<std::string>();
  EXPECT_EQ(Account::fromOlmPickle(pickle, keyText).identityKeys().curve25519, str(bob.at("curve25519")));
  // The current format's 32-byte key made from the same text (zero-padded)
  // is another key.
  std::array<std::uint8_t, 32> padded{};
  // std::copy does not check the room in padded, so the key text must be at most 32 bytes long.
  // The bytes after it stay zero from the initialiser.
  std::copy(keyText.begin(), keyText.end(), padded.begin());
  EXPECT_EQ(libraryErrorOf([&] { Account::fromPickle(pickle, padded); }), "BAD_ACCOUNT_KEY");
  EXPECT_EQ(libraryErrorOf([&] { Account::fromOlmPickle(pickle, "another key"); }), "BAD_ACCOUNT_KEY");
  // And a pickle written now reads back in the older format under its key's bytes.
  const auto account = Account::create();
  // The size is passed because keyA holds zero bytes: built from the pointer alone, the string
  // would end at the first zero and hold 3 bytes, not 32.
  const auto restored = Account::fromOlmPickle(account.pickle(keyA),
                                               std::string(reinterpret_cast<const char*>(keyA.data()), keyA.size()));
  EXPECT_EQ(restored.identityKeys().ed25519, account.identityKeys().ed25519);
}

// The memory is judged while the observer runs and no pointer to it is kept, as it may be gone
// afterwards.
struct WipeRecord {
  std::size_t size;
  bool allZero;
};
std::vector<WipeRecord> wipes;

// all_of is true for an empty range, so a wipe of size 0 would count as all zero; the test
// therefore checks the size separately.
void recordWipe(const std::uint8_t* memory, std::size_t size) {
  wipes.push_back({size, std::all_of(memory, memory + size, [](std::uint8_t byte) { return byte == 0; })});
}

// The exact count works both ways: 2 + 2 + 2 + 1 + 3 + 1 = 11, so a missed wipe fails the test and
// so does an extra one from a moved-from wrapper.
TEST_F(OlmHandlesTest, EveryFreedObjectIsWipedWhole) {
  wipes.clear();
  detail::setWipedMemoryObserver(recordWipe);
  {
    // The inner block destroys these objects while the observer is still set. Without it their
    // destructors would run after the counting and wipes would lack them.
    auto pair = Pair::make();
    auto outbound = OutboundGroupSession::create();
    auto inbound = InboundGroupSession::create(outbound.sessionKey());
    auto sas = Sas::create();
    auto signing = PkSigning::create();
    auto decryption = PkDecryption::create();
    PkEncryption encryption(decryption.publicKey());
    Ed25519PublicKey::fromBase64(signing.publicKey()).verify("text", Ed25519Signature::fromBase64(signing.sign("text")));
    EXPECT_EQ(decryption.decrypt(encryption.encrypt("secret")), "secret");
  }
  detail::setWipedMemoryObserver(nullptr);
  // 2 accounts, 2 Olm sessions, 2 group sessions, SAS, 3 PK objects and the
  // utility of the signature check; moved-from wrappers own nothing.
  EXPECT_EQ(wipes.size(), 11u);
  for (const auto& wipe : wipes) {
    EXPECT_GT(wipe.size, 0u);
    EXPECT_TRUE(wipe.allZero) << "an object of " << wipe.size << " bytes kept data";
  }
}

TEST_F(OlmHandlesTest, HostileInputGivesTheTypedErrorAndNeverReachesFurther) {
  const auto& megolm = olmVectors().at("megolm");
  const auto& olm = olmVectors().at("olm");
  const auto megolmMessage = megolm.at("messages")[0].at("ciphertext").get<std::string>();
  const auto preKeyBody = olm.at("messages")[0].at("body").get<std::string>();
  const auto normalBody = olm.at("messages")[2].at("body").get<std::string>();
  const auto aliceKey = olm.at("alice").at("curve25519").get<std::string>();
  const auto sessionKey = megolm.at("session_key").get<std::string>();
  const auto exportedKey = megolm.at("exported_at_index_0").get<std::string>();

  auto inbound = InboundGroupSession::create(sessionKey);
  auto pair = Pair::make();
  // Bob comes from the stored pickle because it holds the one-time key that preKeyBody was made
  // for; a fresh account could not open that message at the end.
  auto bob = Account::fromOlmPickle(olm.at("bob").at("account_pickle").get<std::string>(),
                                    olm.at("bob").at("pickle_key_utf8").get<std::string>());
  auto decryption = PkDecryption::create();
  auto backupMessage = PkEncryption(decryption.publicKey()).encrypt("backed up");
  auto sas = Sas::create();
  // A base64 character carries six bits: 42 of them hold 252 bits, or 31 whole bytes, and 44 hold
  // 264 bits, or 33. A 32-byte key takes 43, so these two lie one byte to either side of it.
  const auto key31 = std::string(42, 'A');  // 31 bytes
  const auto key33 = std::string(44, 'A');  // 33 bytes

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* error;
  };
  // The length of an altered value decides which check answers. A backup MAC of 11 characters
  // holds 8 bytes and is refused as wrong, while "AAAA" holds 3 and is refused for its length.
  // Replacing the last 4 characters of a Megolm message keeps its length and gives BAD_SIGNATURE,
  // while cutting 8 gives BAD_MESSAGE_FORMAT. The rows share their objects, so a refusal must
  // leave them unchanged for the rows that follow.
  const std::vector<Case> cases = {
      {"empty Megolm message", [&] { inbound.decrypt(""); }, "BAD_MESSAGE_FORMAT"},
      {"too short Megolm message", [&] { inbound.decrypt("AwgAEoAB"); }, "BAD_MESSAGE_FORMAT"},
      {"truncated Megolm message", [&] { inbound.decrypt(megolmMessage.substr(0, megolmMessage.size() - 8)); },
       "BAD_MESSAGE_FORMAT"},
      {"too long Megolm message", [&] { inbound.decrypt(std::string(70000, 'A')); }, "BAD_MESSAGE_FORMAT"},
      {"Megolm message in bad base64", [&] { inbound.decrypt("*" + megolmMessage.substr(1)); }, "INVALID_BASE64"},
      {"Megolm message with a space", [&] { inbound.decrypt(megolmMessage.substr(0, 40) + " " + megolmMessage.substr(40)); },
       "INVALID_BASE64"},
      {"Megolm message with a signature changed",
       [&] { inbound.decrypt(megolmMessage.substr(0, megolmMessage.size() - 4) + "AAAA"); }, "BAD_SIGNATURE"},
      {"Olm message as Megolm", [&] { inbound.decrypt(preKeyBody); }, "BAD_MESSAGE_FORMAT"},
      {"empty Olm message", [&] { pair.fromAlice.decrypt({OlmMessage::normal, ""}); }, "BAD_MESSAGE_FORMAT"},
      {"unknown Olm message type", [&] { pair.fromAlice.decrypt({7, normalBody}); }, "BAD_MESSAGE_TYPE"},
      {"pre-key body sent as a normal message", [&] { pair.fromAlice.decrypt({OlmMessage::normal, preKeyBody}); },
       "BAD_MESSAGE_FORMAT"},
      {"another session's message", [&] { pair.fromAlice.decrypt({OlmMessage::normal, normalBody}); },
       "BAD_MESSAGE_MAC"},
      {"normal message as pre-key", [&] { bob.createInboundSession(aliceKey, normalBody); }, "BAD_MESSAGE_FORMAT"},
      {"truncated pre-key message", [&] { bob.createInboundSession(aliceKey, preKeyBody.substr(0, 60)); },
       "BAD_MESSAGE_FORMAT"},
      {"pre-key message from a claimed other sender",
       [&] { bob.createInboundSession(pair.alice.identityKeys().curve25519, preKeyBody); }, "BAD_MESSAGE_KEY_ID"},
      {"identity key too short", [&] { bob.createInboundSession(key31, preKeyBody); }, "BAD_INPUT_LENGTH"},
      {"one-time key too long", [&] { pair.alice.createOutboundSession(aliceKey, key33); }, "BAD_INPUT_LENGTH"},
      {"empty session key", [&] { InboundGroupSession::create(""); }, "BAD_SESSION_KEY"},
      {"exported key given as session key", [&] { InboundGroupSession::create(exportedKey); }, "BAD_SESSION_KEY"},
      {"session key given as exported key", [&] { InboundGroupSession::import(sessionKey); }, "BAD_SESSION_KEY"},
      {"session key with a forged signature",
       [&] { InboundGroupSession::create(sessionKey.substr(0, sessionKey.size() - 4) + "AAAA"); }, "BAD_SIGNATURE"},
      {"session key in bad base64", [&] { InboundGroupSession::import("!" + exportedKey.substr(1)); },
       "INVALID_BASE64"},
      {"account pickle in bad base64", [&] { Account::fromPickle("not base64!", keyA); }, "INVALID_BASE64"},
      {"empty Curve25519 key", [&] { Curve25519PublicKey::fromBase64(""); }, "BAD_INPUT_LENGTH"},
      {"Curve25519 key too long", [&] { Curve25519PublicKey::fromBase64(key33); }, "BAD_INPUT_LENGTH"},
      {"Ed25519 key in bad base64", [&] { Ed25519PublicKey::fromBase64(std::string(43, '%')); }, "INVALID_BASE64"},
      {"signature too short", [&] { Ed25519Signature::fromBase64(key33); }, "BAD_INPUT_LENGTH"},
      {"SAS bytes before the other key", [&] { sas.generateBytes("info", 6); }, "OLM_SAS_THEIR_KEY_NOT_SET"},
      {"SAS MAC before the other key", [&] { sas.calculateMac("input", "info"); }, "OLM_SAS_THEIR_KEY_NOT_SET"},
      {"SAS key too short", [&] { sas.setTheirKey(key31); }, "BAD_INPUT_LENGTH"},
      {"signing seed too short", [&] { PkSigning::fromPrivateKey(key31); }, "BAD_INPUT_LENGTH"},
      {"backup key too long", [&] { PkEncryption{key33}; }, "BAD_INPUT_LENGTH"},
      {"backup message with a wrong MAC",
       [&] { decryption.decrypt({backupMessage.ciphertext, "AAAAAAAAAAA", backupMessage.ephemeralKey}); },
       "BAD_MESSAGE_MAC"},
      {"backup message truncated",
       [&] { decryption.decrypt({backupMessage.ciphertext.substr(0, 8), backupMessage.mac, backupMessage.ephemeralKey}); },
       "BAD_MESSAGE_FORMAT"},
      {"backup MAC of the wrong length",
       [&] { decryption.decrypt({backupMessage.ciphertext, "AAAA", backupMessage.ephemeralKey}); },
       "BAD_INPUT_LENGTH"},
      {"random of the wrong length", [&] { Account::create(Bytes(31, 1)); }, "NOT_ENOUGH_RANDOM"},
  };
  // libraryErrorOf gives "no error" for an accepted call, which matches no row. It catches only
  // OlmException, so an exception of another type would end the test at once instead of being
  // compared.
  for (const auto& testCase : cases) {
    EXPECT_EQ(libraryErrorOf(testCase.call), testCase.error) << testCase.name;
  }
  // Nothing refused was used up: Bob's one-time key still opens Alice's session.
  EXPECT_EQ(bob.createInboundSession(aliceKey, preKeyBody).plaintext, str(olm.at("messages")[0].at("plaintext")));
}

TEST_F(OlmHandlesTest, NothingWorksBeforeTheLibraryIsInitialised) {
  // Undoes what SetUp has just done. The calls below reach accounts, group sessions, PK signing
  // and hashing, and each must refuse by itself.
  detail::resetOlmLibraryForTesting();
  EXPECT_FALSE(olmLibraryInitialised());
  EXPECT_EQ(libraryErrorOf([] { Account::create(); }), "NOT_INITIALISED");
  EXPECT_EQ(libraryErrorOf([] { InboundGroupSession::import(""); }), "NOT_INITIALISED");
  EXPECT_EQ(libraryErrorOf([] { PkSigning::create(); }), "NOT_INITIALISED");
  EXPECT_EQ(libraryErrorOf([] { sha256({}); }), "NOT_INITIALISED");
  initOlmLibrary();
  EXPECT_TRUE(olmLibraryInitialised());
  EXPECT_NO_THROW(Account::create());
}

TEST_F(OlmHandlesTest, OneTimeAndFallbackKeysArePublishedOnce) {
  auto account = Account::create();
  EXPECT_GT(account.maxNumberOfOneTimeKeys(), 0u);
  account.generateOneTimeKeys(3);
  account.generateFallbackKey();
  EXPECT_EQ(account.oneTimeKeys().size(), 3u);
  EXPECT_EQ(account.unpublishedFallbackKey().size(), 1u);
  account.markKeysAsPublished();
  EXPECT_TRUE(account.oneTimeKeys().empty());
  EXPECT_TRUE(account.unpublishedFallbackKey().empty());
  // Survives a pickle.
  account.generateOneTimeKeys(2);
  // The two new keys must come back and the three marked earlier must stay out, so the pickle has
  // to carry the published state along with the keys.
  EXPECT_EQ(Account::fromPickle(account.pickle(keyA), keyA).oneTimeKeys(), account.oneTimeKeys());
}

}  // namespace
}  // namespace matrix::olm
