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
#include "app/utils/init_with_restore.hpp"
#include "app/utils/secure_storage.hpp"
#include "engine/messenger.hpp"
#include "engine/plugin_registrar.hpp"
#include "plugins/secure_storage/secure_storage_plugin.hpp"
#include "tests/support/async_test.hpp"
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
    previous = app::AccountEnvironment::install(environment);
    app::InitNotices::instance().take();
  }

  ~KeyringAccountsTest() override {
    // On the plug-in again: a test may have taken it away or replaced it.
    registrar = std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
    plugins::registerSecureStoragePlugin(*registrar);
    runUntilComplete(keyring->deleteKey(app::AccountEnvironment::current().databaseKeyEntry));
    for (const auto& name : clientNames) runUntilComplete(app::deleteSessionBackup(name));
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
};

}  // namespace tandrel::testing
