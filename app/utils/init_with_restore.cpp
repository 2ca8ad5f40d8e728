/*
 * Starts a client and keeps a copy of its session in the keyring. A start that ends signed in
 * writes the copy; a start that throws reads it back and runs init again with the values found
 * there. Writing, restoring and deleting all build the entry's name from the client name, so a
 * changed name no longer finds the old entry. The first error reaches the caller only when there
 * is no copy to restore from.
 */
#include "app/utils/init_with_restore.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/config/app_config.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/account_environment.hpp"
#include "app/utils/client_manager.hpp"
#include "app/utils/secure_storage.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

matrix::Client::InitArguments withoutWaiting() {
  matrix::Client::InitArguments arguments;
  arguments.waitForFirstSync = false;
  arguments.waitUntilLoadCompletedLoaded = false;
  return arguments;
}

// The caller has checked that the user ID and the homeserver are set, as both are dereferenced
// here. The client is held by value because this runs on as a task of its own.
async::Future<void> writeBackup(std::shared_ptr<matrix::Client> client) {
  auto encryption = co_await backupEncryptionOf(client);
  SessionBackup backup{.olmAccount = std::move(encryption.olmAccount),
                       .accessToken = *client->bearerToken,
                       .userId = *client->userID,
                       .homeserver = client->homeserver->toString(),
                       .deviceId = client->deviceID,
                       .deviceName = client->deviceName,
                       .pickleKey = std::move(encryption.pickleKey)};
  co_await AccountEnvironment::current().keyring->write(sessionBackupEntry(client->clientName), backup.toString());
}

async::Future<void> restoreFromBackup(std::shared_ptr<matrix::Client> client, std::string stored) {
  auto backup = SessionBackup::fromJsonString(stored);
  co_await restoreBackupEncryption(client, backup);
  auto arguments = withoutWaiting();
  arguments.newToken = backup.accessToken;
  arguments.newOlmAccount = backup.olmAccount;
  arguments.newDeviceID = backup.deviceId;
  arguments.newDeviceName = backup.deviceName;
  try {
    // An address that does not parse leaves newHomeserver unset, and init is still tried with the
    // other values.
    arguments.newHomeserver = matrix::Uri::parse(backup.homeserver);
  } catch (const std::exception&) {
  }
  arguments.newUserID = backup.userId;
  co_await client->init(std::move(arguments));
}

}  // namespace

// Text that is not JSON throws from the parse, before any key is looked at.
SessionBackup SessionBackup::fromJsonString(const std::string& text) {
  return matrix::record::read<SessionBackup>(nlohmann::json::parse(text));
}

std::string SessionBackup::toString() const { return matrix::record::write(*this).dump(); }

std::string sessionBackupEntry(const std::string& clientName) {
  return AppSettings::applicationName.value() + "_session_backup_" + clientName;
}

async::Future<BackupEncryption> backupEncryptionOf(std::shared_ptr<matrix::Client>) {
  co_return BackupEncryption{};
}

async::Future<void> restoreBackupEncryption(std::shared_ptr<matrix::Client>, SessionBackup) { co_return; }

async::Future<void> initWithRestore(std::shared_ptr<matrix::Client> client) {
  const auto entry = sessionBackupEntry(client->clientName);
  // A catch block cannot contain co_await, so both failures are carried out of their handlers as
  // exception pointers and dealt with afterwards.
  std::exception_ptr firstError;
  try {
    co_await client->init(withoutWaiting());
  } catch (...) {
    firstError = std::current_exception();
  }
  if (!firstError) {
    // A client that starts signed out writes nothing, and an entry from an earlier session stays
    // as it was.
    if (client->isLogged() && client->homeserver && client->deviceID && client->userID) {
      Logs::instance().v("Store session in backup");
      // Spawned rather than awaited, so the start does not wait for the keyring write to finish.
      async::spawn(writeBackup(client));
    }
    co_return;
  }

  Logs::instance().wtf("Client init failed!", matrix::describeException(firstError));
  auto l10n = co_await l10n::lookupDesktopL10n();
  auto sessionLost = [&](const std::exception_ptr& error) {
    ClientManager::sendInitNotification(*l10n, std::string(l10n->initAppError()),
                                        l10n->sessionLostBody(AppConfig::newIssueUrl, matrix::describeException(error)));
  };
  std::exception_ptr restoreError;
  bool noBackup = false;
  try {
    auto stored = co_await AccountEnvironment::current().keyring->read(entry);
    // Set only when the keyring answered and had no entry. A read that throws leaves this false
    // and is handled as a failed restore.
    noBackup = !stored;
    if (stored) co_await restoreFromBackup(client, std::move(*stored));
  } catch (...) {
    restoreError = std::current_exception();
  }
  if (noBackup) {
    sessionLost(firstError);
    std::rethrow_exception(firstError);
  }
  if (restoreError) {
    Logs::instance().wtf("Restore client failed!", matrix::describeException(restoreError));
    // From here on the restore's error is the one shown and thrown; the first one is only in the
    // log.
    sessionLost(restoreError);
    std::rethrow_exception(restoreError);
  }
  // Reached only after a successful restore: the notice tells of the first error, yet the caller
  // sees a normal return.
  ClientManager::sendInitNotification(*l10n, 
      std::string(l10n->initAppError()),
      l10n->restoreSessionBody(AppConfig::newIssueUrl, matrix::describeException(firstError)));
}

async::Future<void> deleteSessionBackup(std::string clientName) {
  co_await AccountEnvironment::current().keyring->deleteKey(sessionBackupEntry(clientName));
}

}  // namespace tandrel::app
