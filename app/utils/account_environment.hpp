#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::app {

class SecureStorage;

// Where the accounts of this device keep their databases, their media cache
// and their secrets. The process has one; a test installs its own folders
// and keyring entry names so that it runs beside others on one keyring.
struct AccountEnvironment {
  // The application support folder: one database file per account.
  std::filesystem::path supportFolder;
  // The application cache folder; none when the platform has none.
  std::optional<std::filesystem::path> cacheFolder;
  std::shared_ptr<SecureStorage> keyring;
  // The keyring entry of the database key all accounts share.
  std::string databaseKeyEntry = "database_password";
  // The app lock's PIN, which the program only ever deletes.
  std::string appLockEntry = "chat.quorvel.app_lock";

  // <user data folder>/net.vemko.tandrelchat, <user cache
  // folder>/net.vemko.tandrelchat and the keyring of the plug-in.
  static AccountEnvironment platformDefault();

  // The installed environment; the platform's until one is installed.
  static const AccountEnvironment& current();
  // Installs `environment`; gives the one it replaces.
  static AccountEnvironment install(AccountEnvironment environment);
};

}  // namespace tandrel::app
