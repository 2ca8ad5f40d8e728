// Cached secrets of the store against the real keyring daemon of the
// private test session: the database file never holds them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/utils/secure_storage.hpp"
#include "engine/messenger.hpp"
#include "engine/plugin_registrar.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "plugins/secure_storage/secure_storage_plugin.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::plugins {
namespace {

using async::Future;
using testing::runUntilComplete;

// The store's keyring accessor over the plug-in, as the app hands it over.
class PluginKeyring : public matrix::SecureStorage {
 public:
  // The messenger goes straight to the wrapped app storage, so a call on this adapter takes the
  // same channel as a call from the app and ends in the plug-in registered on that messenger.
  explicit PluginKeyring(engine::Messenger& messenger) : storage_(messenger) {}
  Future<std::optional<std::string>> read(std::string key) override { return storage_.read(std::move(key)); }
  Future<void> write(std::string key, std::string value) override {
    return storage_.write(std::move(key), std::move(value));
  }
  Future<void> remove(std::string key) override { return storage_.deleteKey(std::move(key)); }

 private:
  app::SecureStorage storage_;
};

// Joins the raw bytes of the files directly in the folder, so side files that SQLite keeps next to
// the database are searched too. Binary mode keeps the bytes unchanged for the substring search.
std::string contentsOfFolder(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// The messenger is declared first because the registrar and the keyring are both built from it;
// members are initialised in declaration order and destroyed in reverse.
class EncryptionSecretsKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { registerSecureStoragePlugin(*registrar); }
  void TearDown() override {
    // Keyring entries outlive the temporary folder and the process, so they are removed by name.
    // With pid 4242 the first is "ssss_cache_keyring_test_4242_m.megolm_backup.v1". A test that
    // caches another secret type has to add it here.
    for (const auto* type : {"m.megolm_backup.v1", "m.cross_signing.self_signing"}) {
      runUntilComplete(keyring->remove("ssss_cache_" + name + "_" + type));
    }
  }

  // Repeated calls use the same file and the same name, so a later store finds the rows and
  // keyring entries of an earlier one.
  std::shared_ptr<matrix::MatrixSdkDatabase> open() {
    return runUntilComplete(matrix::MatrixSdkDatabase::init(
        name, matrix::SqliteDatabase::open(dir.file("account.sqlite")), std::nullopt, 0, keyring));
  }

  engine::Messenger messenger;
  std::unique_ptr<engine::PluginRegistrar> registrar =
      std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
  std::shared_ptr<PluginKeyring> keyring = std::make_shared<PluginKeyring>(messenger);
  testing::TempDir dir;
  // Test processes run side by side on one keyring.
  std::string name = "keyring_test_" + std::to_string(getpid());
};

TEST_F(EncryptionSecretsKeyringTest, NoDecryptedSecretLiesInTheDatabase) {
  const std::string backupKey = "backup-secret-4f1c9a";
  const std::string selfSigningKey = "self-signing-secret-7e02bd";
  {
    auto store = open();
    matrix::EncryptionStorage storage(store);
    runUntilComplete(storage.storeSSSSCache("m.megolm_backup.v1", "key", "cipher-one", backupKey));
    // As a sync answer's transaction caches one.
    auto inAnswer = store->transaction([&]() -> Future<void> {
      // Captured by reference: storage and the secret stay alive because the enclosing block waits
      // for the transaction before it ends.
      co_await storage.storeSSSSCache("m.cross_signing.self_signing", "key", "cipher-two", selfSigningKey);
    });
    runUntilComplete(inAnswer);
    // The end of the transaction is not taken as proof that the keyring has the secret; the entry
    // is polled until it holds a value, and only then is the store closed.
    testing::runUntil([&] {
      auto entry = keyring->read("ssss_cache_" + name + "_m.cross_signing.self_signing");
      return runUntilComplete(entry).has_value();
    });
    runUntilComplete(store->close());
  }
  const auto files = contentsOfFolder(dir.path());
  // Guards the two checks below: without a known row in the bytes, they would also pass on an
  // empty folder.
  EXPECT_NE(files.find("cipher-one"), std::string::npos) << "the rows are there";
  EXPECT_EQ(files.find(backupKey), std::string::npos);
  EXPECT_EQ(files.find(selfSigningKey), std::string::npos);

  // A new store and a new EncryptionStorage, so the secrets cannot come from objects of the first
  // block.
  auto store = open();
  matrix::EncryptionStorage storage(store);
  EXPECT_EQ(runUntilComplete(storage.getSSSSCache("m.megolm_backup.v1"))->content, backupKey);
  EXPECT_EQ(runUntilComplete(storage.getSSSSCache("m.cross_signing.self_signing"))->content, selfSigningKey);
  runUntilComplete(store->close());
}

}  // namespace
}  // namespace tandrel::plugins
