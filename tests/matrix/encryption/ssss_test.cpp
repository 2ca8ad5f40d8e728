// Secret storage: the recovery key, the key check, the secrets' encryption
// against the known answers, and keys and secrets kept in an in-memory
// account whose account data comes back as a sync would bring it.

#include "matrix/encryption/ssss.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_files.hpp"

namespace matrix::encryption {
namespace {

using nlohmann::json;
using tandrel::async::Future;
using tandrel::testing::FakeSecureStorage;
using tandrel::testing::fromHex;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

const json& vectors(const std::string& name) { return tandrel::testing::knownAnswers(name); }
std::string str(const json& value) { return value.get<std::string>(); }
// Wraps a hex vector in the buffer type that checkKey takes for its key.
SecretBuffer hexKey(const json& value) { return SecretBuffer(fromHex(str(value))); }
// Copies the buffer's content out so that it can be compared with the Bytes from fromHex.
Bytes bytesOf(const SecretBuffer& buffer) { return Bytes(buffer.span().begin(), buffer.span().end()); }

// For the static functions of SSSS, which need the library set up but no account or database.
class SecretStorageVectorsTest : public ::testing::Test {
 protected:
  void SetUp() override { olm::initOlmLibrary(); }
};

// Encoding must give the exact known text, while decoding has to take that text in several
// spacings and return the same key for each.
TEST_F(SecretStorageVectorsTest, RecoveryKeysEncodeAndDecodeWithAnyWhitespace) {
  for (const auto& entry : vectors("recovery-key.json").at("valid")) {
    SCOPED_TRACE(str(entry.at("name")));
    const auto key = fromHex(str(entry.at("key_hex")));
    const auto encoded = SSSS::encodeRecoveryKey(key);
    EXPECT_EQ(encoded, str(entry.at("encoded")));
    // Two prefix bytes, 32 of key and one of parity make 35 bytes, which are 48 base58 characters.
    // In groups of four that is 12 groups with 11 spaces between them, so 59.
    EXPECT_EQ(encoded.size(), 59u);
    EXPECT_TRUE(SSSS::looksLikeRecoveryKey(encoded));
    std::vector<std::string> texts{encoded, str(entry.at("encoded_without_spaces"))};
    for (const auto& text : entry.at("also_accepted")) texts.push_back(str(text));
    // The text is printed on failure because the trace names only the entry, not which of its
    // spellings was refused.
    for (const auto& text : texts) EXPECT_EQ(bytesOf(SSSS::decodeRecoveryKey(text)), key) << text;
  }
}

TEST_F(SecretStorageVectorsTest, BadParityPrefixLengthOrCharacterIsAnInvalidPassphrase) {
  for (const auto& entry : vectors("recovery-key.json").at("invalid").at("cases")) {
    // Each kind of damage surfaces as the same exception type, so a caller has one thing to catch
    // for a mistyped key.
    EXPECT_THROW(SSSS::decodeRecoveryKey(str(entry.at("text"))), InvalidPassphraseException)
        << str(entry.at("why"));
  }
  // This one has the right beginning but only 12 characters instead of 48.
  EXPECT_FALSE(SSSS::looksLikeRecoveryKey("EsSz ygLv VP1b"));
  // Here the length of 48 is right and the first character is not, so length alone cannot decide.
  EXPECT_FALSE(SSSS::looksLikeRecoveryKey("XsSzygLvVP1bxF1Cv7kEeBQxMxDPbuG5w25TL3b6hfyGKkrd"));
}

// The name is an input of the derivation, so one storage key gives a separate pair of AES and HMAC
// keys for each secret.
TEST_F(SecretStorageVectorsTest, DerivedKeysPerSecretName) {
  const auto storage = vectors("secret-storage.json");
  const auto key = fromHex(str(storage.at("secret_storage_key_hex")));
  for (const auto& entry : storage.at("hkdf")) {
    SCOPED_TRACE(str(entry.at("name")));
    const auto keys = SSSS::deriveKeys(key, str(entry.at("name")));
    EXPECT_EQ(bytesOf(keys.aesKey), fromHex(str(entry.at("aes_key_hex"))));
    EXPECT_EQ(bytesOf(keys.hmacKey), fromHex(str(entry.at("hmac_key_hex"))));
  }
}

TEST_F(SecretStorageVectorsTest, KeyCheckAcceptsTheRightKeyWithOrWithoutPaddingOnly) {
  const auto storage = vectors("secret-storage.json");
  for (const auto& check : storage.at("key_check")) {
    SCOPED_TRACE(str(check.at("name")));
    const auto key = fromHex(str(check.at("key_hex")));
    // The same check is run on unpadded and then on padded texts, since a key description may
    // carry either form.
    EXPECT_TRUE(SSSS::keyFitsCheck(key, str(check.at("iv")), str(check.at("mac"))));
    EXPECT_TRUE(SSSS::keyFitsCheck(key, str(check.at("iv_padded")), str(check.at("mac_padded"))));
  }
  const auto& wrong = storage.at("key_check_wrong_key");
  const auto& right = storage.at("key_check")[0];
  // The wrong key is held against the right key's IV and MAC. Its own pair would fit it.
  EXPECT_FALSE(SSSS::keyFitsCheck(fromHex(str(wrong.at("key_hex"))), str(right.at("iv")),
                                  str(right.at("mac"))));
  // The key is right here and only the IV cannot be decoded, which counts as a key that does not
  // fit and does not throw.
  EXPECT_FALSE(SSSS::keyFitsCheck(fromHex(str(right.at("key_hex"))), "not*base64", str(right.at("mac"))));

  // Through the worker: a description without a check takes any key, one
  // of another algorithm none.
  SecretStorageKeyContent description{.iv = str(right.at("iv")), .mac = str(right.at("mac")),
                                      .algorithm = std::string(kSecretStorageAlgorithm)};
  EXPECT_TRUE(runUntilComplete(SSSS::checkKey(hexKey(right.at("key_hex")), description)));
  EXPECT_FALSE(runUntilComplete(SSSS::checkKey(hexKey(wrong.at("key_hex")), description)));
  // Without an IV and MAC there is nothing to compare with, so even the wrong key passes. True
  // from checkKey is proof of the key only when the description carries a check.
  EXPECT_TRUE(runUntilComplete(SSSS::checkKey(
      hexKey(wrong.at("key_hex")), {.algorithm = std::string(kSecretStorageAlgorithm)})));
  // The IV, MAC and key still match at this point, so the exception comes from the algorithm
  // alone.
  description.algorithm = "m.secret_storage.v2";
  EXPECT_THROW(runUntilComplete(SSSS::checkKey(hexKey(right.at("key_hex")), description)),
               InvalidPassphraseException);
}

// The name takes part in deriving both keys, so a secret decrypts only under the name it was
// encrypted for.
TEST_F(SecretStorageVectorsTest, SecretsDecryptUnderTheirNameAndATamperedOneIsABadMac) {
  const auto storage = vectors("secret-storage.json");
  const auto key = fromHex(str(storage.at("secret_storage_key_hex")));
  for (const auto& secret : storage.at("secrets")) {
    SCOPED_TRACE(str(secret.at("name")));
    const auto name = str(secret.at("name"));
    EXPECT_EQ(SSSS::decryptAes({str(secret.at("iv")), str(secret.at("ciphertext")), str(secret.at("mac"))},
                               key, name),
              str(secret.at("secret")));
    // The padded spelling of all three fields has to decrypt to the same secret.
    EXPECT_EQ(SSSS::decryptAes({str(secret.at("iv_padded")), str(secret.at("ciphertext_padded")),
                                str(secret.at("mac_padded"))},
                               key, name),
              str(secret.at("secret")));
    // Under another name the MAC key differs.
    EXPECT_THROW(SSSS::decryptAes({str(secret.at("iv")), str(secret.at("ciphertext")), str(secret.at("mac"))},
                                  key, name + "x"),
                 std::runtime_error);
  }
  const auto& tampered = storage.at("tampered_secret");
  // The message is part of what is tested, which EXPECT_THROW would not look at. FAIL returns from
  // the test rather than throwing, so the handler below does not swallow it.
  try {
    SSSS::decryptAes({str(tampered.at("iv")), str(tampered.at("ciphertext")), str(tampered.at("mac"))}, key,
                     str(tampered.at("name")));
    FAIL() << "a tampered secret decrypted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Bad MAC");
  }
}

TEST_F(SecretStorageVectorsTest, EncryptedSecretsReadBackWithPaddedTextsAndACounterThatCannotWrap) {
  const auto key = secureRandomBytes(32);
  // Characters of two, three and four UTF-8 bytes show that the secret is handled as bytes and
  // comes back whole.
  const std::string secret = "Grüße, 世界! 🙂";
  // A random bit would be clear in all 16 rounds only once in 65536 runs, so the repetition makes
  // the check of the IV's bit below mean something.
  for (int round = 0; round < 16; ++round) {
    const auto encrypted = SSSS::encryptAes(secret, key, "m.megolm_backup.v1");
    // 16 bytes of IV are 24 characters in padded base64, and the 32 bytes of MAC are 44 with a
    // single padding sign at the end.
    EXPECT_EQ(encrypted.iv.size(), 24u);
    EXPECT_EQ(encrypted.mac.size(), 44u);
    EXPECT_EQ(encrypted.mac.back(), '=');
    // Byte 8 is the top of the IV's low 64 bits, where the counter runs. With its highest bit
    // clear the counter starts below 2 to the 63rd and has at least that many blocks to go before
    // it could wrap.
    EXPECT_EQ(base64decodeUnpadded(encrypted.iv)[8] & 0x80, 0);
    EXPECT_EQ(SSSS::decryptAes(encrypted, key, "m.megolm_backup.v1"), secret);
  }
}

TEST_F(SecretStorageVectorsTest, PassphraseKeysDeriveFromTheSaltText) {
  const auto storage = vectors("secret-storage.json");
  for (const auto& entry : storage.at("passphrase")) {
    if (entry.at("iterations").get<std::int64_t>() > 100000) continue;  // the slow one is the same code
    SCOPED_TRACE(str(entry.at("note")));
    // The fields are the algorithm, the salt as text, the iterations and the key length in bits.
    // The salt is passed just as the vector spells it.
    PassphraseInfo info{std::string(kPbkdf2Algorithm), str(entry.at("salt")),
                        entry.at("iterations").get<std::int64_t>(), 256};
    const auto key = runUntilComplete(SSSS::keyFromPassphrase(str(entry.at("passphrase")), info,
                                                              SSSS::kUnlockDerivationLimit));
    EXPECT_EQ(bytesOf(key), fromHex(str(entry.at("key_hex"))));
    // The derived key is also encoded, which ties the passphrase to the recovery key that opens
    // the same storage.
    EXPECT_EQ(SSSS::encodeRecoveryKey(key.span()), str(entry.at("recovery_key")));
  }
  // In turn: another algorithm, no salt, no iteration count, and nothing set at all. None of them
  // can yield a key, so each has to end as an invalid passphrase.
  const std::vector<PassphraseInfo> unusable{
      {"m.argon2", "salt", 10, 256}, {std::string(kPbkdf2Algorithm), std::nullopt, 10, 256},
      {std::string(kPbkdf2Algorithm), "salt", std::nullopt, 256}, {}};
  for (const auto& info : unusable) {
    EXPECT_THROW(runUntilComplete(SSSS::keyFromPassphrase("pass", info, SSSS::kUnlockDerivationLimit)),
                 InvalidPassphraseException);
  }
}

// An account's global account data as a homeserver keeps it and a sync
// brings it back: a write is committed and announced a loop turn later,
// unless the echo is withheld.
class MemoryAccount : public EncryptionTransport, public EncryptionRoomSource {
 public:
  std::string userId() const override { return "@alice:example.org"; }
  std::string deviceId() const override { return "ALICEDEVICE"; }
  bool hasAccessToken() const override { return true; }
  std::string newTransactionId() override { return "txn"; }
  Future<std::map<std::string, std::int64_t>> uploadKeys(std::optional<MatrixDeviceKeys>,
                                                         std::optional<json>,
                                                         std::optional<json>) override {
    // These key calls are plain functions and not coroutines, so they throw straight at the caller
    // instead of returning a failed future. A test that reached one would not go on unnoticed.
    throw std::logic_error("not used here");
  }
  Future<QueryKeysResponse> queryKeys(std::map<std::string, std::vector<std::string>>,
                                      std::optional<std::int64_t>) override {
    throw std::logic_error("not used here");
  }
  Future<ClaimKeysResponse> claimKeys(std::map<std::string, std::map<std::string, std::string>>) override {
    throw std::logic_error("not used here");
  }
  Future<void> sendToDevice(std::string, std::string, JsonByUserAndDevice) override {
    throw std::logic_error("not used here");
  }
  Future<void> setAccountData(std::string type, json content) override {
    // The call is recorded even when its echo is withheld, and the content is copied because the
    // echo still needs it.
    writes.emplace_back(type, content);
    if (!withholdEcho) {
      // The timer fires after this coroutine has finished, so the callback holds copies of the
      // type and content. It also holds this, so the account has to stay alive until the timer has
      // run.
      echoes_.emplace_back(std::chrono::milliseconds(0),
                           [this, type, content] { commit(type, content); });
    }
    co_return;
  }

  std::optional<std::string> encryptionAlgorithm(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> encryptedRoomIds() const override { return {}; }
  std::vector<std::string> memberIds(const std::string&, bool) const override { return {}; }
  std::optional<json> stateContent(const std::string&, const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  std::optional<LastEvent> lastEvent(const std::string&) const override { return std::nullopt; }
  tandrel::async::Future<std::vector<std::string>> requestMemberIds(std::string,
                                                                   std::vector<matrix::Membership>) const override {
    co_return std::vector<std::string>{};
  }
  // A type that was never written gives nullopt, which is distinct from content that is an empty
  // object.
  std::optional<json> accountData(const std::string& type) const override {
    const auto found = committed.find(type);
    return found == committed.end() ? std::nullopt : std::optional(found->second);
  }
  tandrel::async::Stream<std::string> accountDataChanges() const override { return changes_.stream(); }

  // What another device's write looks like once synced.
  void commit(const std::string& type, json content) {
    // The content is replaced before the change is announced, so a listener that reads accountData
    // on the event finds the new value. The old content is replaced as a whole and not merged.
    committed.insert_or_assign(type, std::move(content));
    changes_.add(type);
  }

  // While set, a write completes but never shows up in accountData, and a test plays the sync
  // itself through commit.
  bool withholdEcho = false;
  std::map<std::string, json> committed;
  std::vector<std::pair<std::string, json>> writes;

 private:
  tandrel::async::StreamController<std::string> changes_;
  std::vector<tandrel::async::Timer> echoes_;
};

// Each test gets a new database file, keyring and account, with an SSSS working on all of them.
class SecretStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    olm::initOlmLibrary();
    store = runUntilComplete(MatrixSdkDatabase::init("account", SqliteDatabase::open(dir.file("store.sqlite")),
                                                     std::nullopt, 0, keyring));
    // The one account object serves as both the transport that writes and the room source that
    // reads, which lets a write come back as account data.
    ssss = std::make_unique<SSSS>(account, account, store);
  }
  void TearDown() override {
    // The SSSS was built on the store, so it goes first and the database is closed after it.
    ssss.reset();
    runUntilComplete(store->close());
  }
  void loadExample() {
    // The events are committed directly, as though an earlier sync had brought them, so nothing is
    // written through setAccountData.
    for (const auto& [type, content] : example().at("events").items()) account.commit(type, content);
  }
  static const json& example() { return vectors("secret-storage.json").at("account_data_example"); }
  std::string ciphertextOf(const std::string& type, const std::string& keyId) {
    return str(account.committed.at(type).at("encrypted").at(keyId).at("ciphertext"));
  }

  // Members are destroyed from the bottom up. Declared first, the directory is removed last, after
  // the store whose file lies in it, and the account likewise outlives the SSSS that uses it.
  TempDir dir;
  MemoryAccount account;
  std::shared_ptr<FakeSecureStorage> keyring = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<MatrixSdkDatabase> store;
  std::unique_ptr<SSSS> ssss;
};

// One key is reached in four ways, and each must end in the same unlocked state and read the same
// secret.
TEST_F(SecretStorageTest, TheExampleAccountUnlocksByPassphraseOrRecoveryKeyAndReadsItsSecret) {
  loadExample();
  const auto& passphrase = vectors("secret-storage.json").at("passphrase")[0];
  const std::string recoveryKey = str(passphrase.at("recovery_key"));
  std::string brokenLines = recoveryKey;
  // A recovery key copied from several lines has line breaks where the spaces were. The case using
  // it adds blanks in front and a newline behind.
  for (auto& c : brokenLines) c = c == ' ' ? '\n' : c;
  struct Case {
    const char* name;
    OpenSSSS::Unlock how;
  };
  const std::vector<Case> cases{
      {"passphrase", {.passphrase = str(passphrase.at("passphrase"))}},
      {"recovery key", {.recoveryKey = recoveryKey}},
      {"recovery key on lines as either", {.keyOrPassphrase = "  " + brokenLines + "\n"}},
      {"passphrase as either", {.keyOrPassphrase = str(passphrase.at("passphrase"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened without an argument, this takes the account's default key. Each case opens it anew so
    // that no unlock carries over from the case before.
    auto opened = ssss->open();
    EXPECT_EQ(opened.keyId(), str(example().at("key_id")));
    // Until it is unlocked the handle has no key to decrypt with, so reading a stored secret
    // throws.
    EXPECT_THROW(runUntilComplete(opened.getStored("m.cross_signing.master")), std::runtime_error);
    runUntilComplete(opened.unlock(c.how));
    // Unlocking by passphrase also gives the recovery key, since both lead to the same 32 bytes.
    EXPECT_EQ(opened.recoveryKey(), recoveryKey);
    EXPECT_EQ(runUntilComplete(opened.getStored("m.cross_signing.master")), str(example().at("secret_plaintext")));
  }
}

TEST_F(SecretStorageTest, WhatDoesNotFitLeavesTheKeyLockedAsAnInvalidPassphrase) {
  loadExample();
  // A key of the same account without passphrase info.
  const auto& check = vectors("secret-storage.json").at("key_check")[0];
  // This description has an IV and MAC to test a key against but no passphrase entry, so there is
  // nothing to derive a key from a passphrase with.
  account.commit("m.secret_storage.key.plain", {{"algorithm", kSecretStorageAlgorithm},
                                                {"iv", check.at("iv")}, {"mac", check.at("mac")}});
  const std::string otherRecoveryKey = str(vectors("secret-storage.json").at("secret_storage_key_recovery_key"));
  struct Case {
    const char* name;
    std::string keyId;
    OpenSSSS::Unlock how;
  };
  // The local hides the fixture's method of the same name, already within its own initializer, so
  // the method has to be named through the class.
  const std::string example = str(SecretStorageTest::example().at("key_id"));
  // The cases pair a key with an input that cannot open it. The last one holds a 0, which base58
  // does not have, and its key offers no passphrase to fall back on, so it too must end as an
  // invalid passphrase.
  const std::vector<Case> cases{
      {"wrong passphrase", example, {.passphrase = "wrong passphrase"}},
      {"wrong passphrase as either", example, {.keyOrPassphrase = "wrong passphrase"}},
      // Tried as a recovery key, then as a passphrase.
      {"another key's recovery key as either", example, {.keyOrPassphrase = otherRecoveryKey}},
      {"wrong recovery key", example, {.recoveryKey = otherRecoveryKey}},
      {"broken recovery key", example, {.recoveryKey = "EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY2"}},
      {"passphrase for a key without one", "plain", {.passphrase = "test passphrase"}},
      {"passphrase as either for a key without one", "plain", {.keyOrPassphrase = "test passphrase"}},
      {"bad character as either for a key without one", "plain",
       {.keyOrPassphrase = "EsSz 0kH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = ssss->open(c.keyId);
    EXPECT_THROW(runUntilComplete(opened.unlock(c.how)), InvalidPassphraseException);
    // A failed attempt must leave nothing behind: the handle stays locked and has no recovery key
    // to give out.
    EXPECT_FALSE(opened.isUnlocked());
    EXPECT_EQ(opened.recoveryKey(), std::nullopt);
  }
  // The key without passphrase info still opens by its recovery key.
  auto plain = ssss->open("plain");
  // This is the very text refused for the example key above, so the refusal depended on the key it
  // was tried on and not on its form.
  runUntilComplete(plain.unlock({.keyOrPassphrase = otherRecoveryKey}));
  EXPECT_TRUE(plain.isUnlocked());
}

// The argument may be a key id or the type of a secret, and without one the default key is meant.
TEST_F(SecretStorageTest, OpenChoosesTheKeyByIdTypeOrDefault) {
  loadExample();
  const std::string example = str(SecretStorageTest::example().at("key_id"));
  account.commit("m.secret_storage.key.other", {{"algorithm", kSecretStorageAlgorithm}});
  account.commit("m.secret_storage.key.first", {{"algorithm", kSecretStorageAlgorithm}});
  account.commit("m.megolm_backup.v1", {{"encrypted", {{"other", json::object()}, {example, json::object()}}}});
  // The JSON object sorts its keys, so "first" comes before "other" although it is written second.
  // Neither is the default key, which leaves the order to decide.
  account.commit("org.example.two", {{"encrypted", {{"other", json::object()}, {"first", json::object()}}}});
  EXPECT_EQ(ssss->open("m.megolm_backup.v1").keyId(), example);  // the default first
  EXPECT_EQ(ssss->open("org.example.two").keyId(), "first");      // else the map's first
  EXPECT_EQ(ssss->open("other").keyId(), "other");
  EXPECT_TRUE(ssss->isKeyValid("other"));
  // The same id turns invalid once its description names another algorithm, so validity is read
  // from the current account data and not remembered.
  account.commit("m.secret_storage.key.other", {{"algorithm", "m.secret_storage.v2"}});
  EXPECT_FALSE(ssss->isKeyValid("other"));
  try {
    ssss->open("nothing");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown key to open");
  }
  // Erasing from the map directly takes the default key away without announcing a change. An open
  // without an argument then has nothing to go by and fails with a message of its own.
  account.committed.erase("m.secret_storage.default_key");
  try {
    ssss->open();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Dont know what to open");
  }
}

TEST_F(SecretStorageTest, ANewKeyStoresACachedSecretThatAReEncryptionInvalidates) {
  auto opened = runUntilComplete(ssss->createKey());
  ASSERT_TRUE(opened.isUnlocked());
  EXPECT_EQ(opened.keyId().size(), 32u);
  // A copy is taken, so the checks below do not depend on later commits to the account.
  const auto description = account.committed.at("m.secret_storage.key." + opened.keyId());
  EXPECT_EQ(description.at("algorithm"), kSecretStorageAlgorithm);
  // Without a name or passphrase the fields are left out altogether and not written as null.
  EXPECT_FALSE(description.contains("name"));
  EXPECT_FALSE(description.contains("passphrase"));
  // The new key has to pass the check stored in its own description, or it could not be told from
  // a wrong one later.
  EXPECT_TRUE(SSSS::keyFitsCheck(opened.privateKey(), str(description.at("iv")), str(description.at("mac"))));
  EXPECT_EQ(ssss->defaultKeyId(), std::nullopt);  // creating a key does not make it the default
  // The write finishes only once its echo is back, which is why the default can be read on the
  // next line.
  runUntilComplete(ssss->setDefaultKeyId(opened.keyId()));
  EXPECT_EQ(ssss->defaultKeyId(), opened.keyId());

  std::vector<std::string> cachedUnder;
  const auto listening = ssss->onSecretCached().listen([&](const std::string& id) { cachedUnder.push_back(id); });
  runUntilComplete(opened.store("m.megolm_backup.v1", "backup secret"));
  EXPECT_EQ(runUntilComplete(ssss->getCached("m.megolm_backup.v1")), "backup secret");
  // The stream's event is delivered through the event queue, so the queue has to run before the
  // list is compared.
  pumpEventQueue();
  EXPECT_EQ(cachedUnder, std::vector<std::string>{opened.keyId()});
  // Cached through the keyring mirror.
  EXPECT_NE(keyring->entries.at(EncryptionStorage(store).secretEntryName("m.megolm_backup.v1")).find("backup secret"),
            std::string::npos);
  // A secret that is not cached is stored all the same.
  runUntilComplete(opened.store("m.cross_signing.master", "master secret"));
  // Only the cache lacks this secret. The read below decrypts it from account data with the
  // unlocked key.
  EXPECT_EQ(runUntilComplete(ssss->getCached("m.cross_signing.master")), std::nullopt);
  EXPECT_EQ(runUntilComplete(opened.getStored("m.cross_signing.master")), "master secret");

  // Another device re-encrypts the secret: the cache row is stale, also
  // after a restart that starts with an empty memory cache.
  const auto reencrypted = SSSS::encryptAes("new backup secret", opened.privateKey(), "m.megolm_backup.v1");
  // Key id and type stay the same and only the encrypted content changes, so a cached row cannot
  // be judged by its key id alone.
  account.commit("m.megolm_backup.v1",
                 {{"encrypted",
                   {{opened.keyId(),
                     {{"iv", reencrypted.iv}, {"ciphertext", reencrypted.ciphertext}, {"mac", reencrypted.mac}}}}}});
  EXPECT_EQ(runUntilComplete(ssss->getCached("m.megolm_backup.v1")), std::nullopt);
  // The new SSSS works on the same store, so the old row is still there and must be found stale
  // without help from memory.
  ssss = std::make_unique<SSSS>(account, account, store);
  EXPECT_EQ(runUntilComplete(ssss->getCached("m.megolm_backup.v1")), std::nullopt);
  auto again = ssss->open();
  // The default set earlier in the test lets open find the key without an argument. The recovery
  // key is an optional that is filled because that handle was unlocked.
  runUntilComplete(again.unlock({.recoveryKey = *opened.recoveryKey()}));  // caches what it can read
  EXPECT_EQ(runUntilComplete(ssss->getCached("m.megolm_backup.v1")), "new backup secret");
}

// A secret can be held under several keys at once. Storing with add keeps the copies of the
// others, storing without it leaves just the one under the key in use.
TEST_F(SecretStorageTest, StoringWithoutAddDropsTheOtherKeysCopies) {
  auto first = runUntilComplete(ssss->createKey());
  auto second = runUntilComplete(ssss->createKey("a passphrase"));
  // An ASSERT is needed here because the next lines read through the optional, which must not
  // happen when it is empty.
  ASSERT_TRUE(second.keyData().passphrase);
  // 88 characters are what 64 bytes take in padded base64.
  EXPECT_EQ(second.keyData().passphrase->salt->size(), 88u);
  EXPECT_EQ(second.keyData().passphrase->iterations, SSSS::kPassphraseIterations);
  runUntilComplete(first.store("m.cross_signing.user_signing", "user signing"));
  runUntilComplete(second.store("m.cross_signing.user_signing", "user signing", /*add=*/true));
  // After adding, both keys list the secret, and the first one still reads its own copy.
  EXPECT_EQ(ssss->keyIdsFromType("m.cross_signing.user_signing")->size(), 2u);
  EXPECT_EQ(runUntilComplete(first.getStored("m.cross_signing.user_signing")), "user signing");
  // The value is new as well, so a copy left under the first key would go on giving out the old
  // secret.
  runUntilComplete(second.store("m.cross_signing.user_signing", "user signing 2"));
  EXPECT_EQ(ssss->keyIdsFromType("m.cross_signing.user_signing"), std::vector<std::string>{second.keyId()});
  // The first key itself is still unlocked. It fails because the secret no longer has an entry
  // under its id.
  EXPECT_THROW(runUntilComplete(first.getStored("m.cross_signing.user_signing")), std::runtime_error);
}

TEST_F(SecretStorageTest, AWriteWhoseEchoNeverComesFailsAfterItsBound) {
  // Time moves only when the test advances it, so the limit can be tried to the millisecond
  // without waiting.
  tandrel::async::ScopedFakeClock clock;
  account.withholdEcho = true;
  auto written = ssss->setDefaultKeyId("some key");
  // Running the queue lets the write get as far as waiting for its echo before any time passes.
  pumpEventQueue();
  // One millisecond short of the limit the wait must still be open. The missing one is added
  // further down.
  clock->advance(SSSS::kAccountDataEchoLimit - std::chrono::milliseconds(1));
  pumpEventQueue();
  EXPECT_FALSE(written.isDone());
  // An echo of something else does not end the wait.
  account.commit("m.secret_storage.default_key", {{"key", "another key"}});
  pumpEventQueue();
  EXPECT_FALSE(written.isDone());
  clock->advance(std::chrono::milliseconds(1));
  try {
    runUntilComplete(written);
    FAIL() << "the wait ended without its echo";
  } catch (const tandrel::async::TimeoutException& error) {
    // A part of the message is searched for, so the exception may carry more text around it.
    EXPECT_NE(std::string(error.what())
                  .find("Timed out waiting for account data \"m.secret_storage.default_key\" from sync after "
                        "setAccountData."),
              std::string::npos);
  }
}

TEST_F(SecretStorageTest, AWriteEndsOnItsEchoWithoutTheClock) {
  tandrel::async::ScopedFakeClock clock;
  // The account's own echo would arm a timer as well. Withholding it leaves the wait's time limit
  // as the one timer to account for.
  account.withholdEcho = true;
  auto written = ssss->setDefaultKeyId("some key");
  pumpEventQueue();
  EXPECT_FALSE(written.isDone());
  account.commit("m.secret_storage.default_key", {{"key", "some key"}});
  runUntilComplete(written);
  // The clock was never advanced, so the echo alone ended the wait. No pending timer means that
  // the time limit was taken down with it and cannot fire later.
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace matrix::encryption
