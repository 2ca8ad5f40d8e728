#pragma once

// Accounts on a temporary folder and the real keyring of the test session:
// the secure-storage plug-in on a messenger of the test's own, settings in a
// temporary preferences file, and keyring entry names no other test process
// uses. Every entry the test made is removed at the end. Header only: it is
// test support for the app's accounts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/utils/account_environment.hpp"
#include "app/utils/init_notices.hpp"
#include "app/utils/client_manager.hpp"
#include "app/utils/init_with_restore.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"
#include "app/utils/secure_storage.hpp"
#include "engine/messenger.hpp"
#include "engine/plugin_registrar.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "plugins/secure_storage/secure_storage_plugin.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {

class KeyringAccountsTest : public ::testing::Test {
 protected:
  KeyringAccountsTest() {
    plugins::registerSecureStoragePlugin(*registrar);
    app::AppSettings::unload();
    store = runUntilComplete(app::AppSettings::init(dir.path() / "preferences.json"));
    app::AccountEnvironment environment;
    environment.supportFolder = dir.path() / "support";
    environment.cacheFolder = dir.path() / "cache";
    environment.keyring = keyring;
    environment.databaseKeyEntry = unique("database_password");
    environment.appLockEntry = unique("app_lock");
    previous = app::AccountEnvironment::install(environment);
    app::InitNotices::instance().take();
  }

  ~KeyringAccountsTest() override {
    for (const auto& client : made) runUntilComplete(client->dispose());
    // On the plug-in again: a test may have taken it away or replaced it.
    registrar = std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
    plugins::registerSecureStoragePlugin(*registrar);
    runUntilComplete(keyring->deleteKey(app::AccountEnvironment::current().databaseKeyEntry));
    runUntilComplete(keyring->deleteKey(app::AccountEnvironment::current().appLockEntry));
    for (const auto& name : clientNames) {
      runUntilComplete(app::deleteSessionBackup(name));
      // The store's own mirror of the session.
      runUntilComplete(keyring->deleteKey("client_data_" + name));
    }
    app::AccountEnvironment::install(previous);
    app::InitNotices::instance().take();
    app::AppSettings::unload();
  }

  // A name of this test process and test alone.
  static std::string unique(const std::string& name) {
    return "test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
  }
  // A client name whose session backup is removed at the end.
  std::string clientName(const std::string& name) {
    auto unique = KeyringAccountsTest::unique(name);
    clientNames.insert(unique);
    return unique;
  }

  // An account whose store holds a session of `user` on the fake homeserver.
  std::string signedInAccount(const std::string& name, const FakeUser& user,
                              std::optional<std::string> deviceName = std::nullopt) {
    auto client = clientName(name);
    const auto session = hs.signIn(user);
    auto database = runUntilComplete(app::matrixSdkDatabaseBuilder(client));
    matrix::ClientRecord record;
    record.homeserverUrl = hs.homeserver().toString();
    record.token = session.accessToken;
    record.userId = session.userId;
    record.deviceId = session.deviceId;
    record.deviceName = std::move(deviceName);
    runUntilComplete(database->storeClient(record));
    runUntilComplete(database->close());
    return client;
  }
  // A client of the app made for the account; disposed at the end.
  std::shared_ptr<matrix::Client> createClient(const std::string& name) {
    auto client = runUntilComplete(app::ClientManager::createClient(name));
    made.push_back(client);
    return client;
  }
  std::vector<std::shared_ptr<matrix::Client>> getClients(bool initialize = true) {
    auto clients = runUntilComplete(app::ClientManager::getClients(store, initialize));
    made.insert(made.end(), clients.begin(), clients.end());
    return clients;
  }

  const app::AccountEnvironment& environment() const { return app::AccountEnvironment::current(); }
  std::vector<app::InitNotice> notices() { return app::InitNotices::instance().take(); }

  TempDir dir;
  engine::Messenger messenger;
  std::unique_ptr<engine::PluginRegistrar> registrar =
      std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
  std::shared_ptr<app::SecureStorage> keyring = std::make_shared<app::SecureStorage>(messenger);
  std::shared_ptr<app::PreferencesStore> store;
  std::set<std::string> clientNames;
  app::AccountEnvironment previous;
  StatefulHomeserver hs;
  FakeUser alice = hs.addUser("@alice:localhost", "password");
  std::vector<std::shared_ptr<matrix::Client>> made;
};

}  // namespace tandrel::testing
