#pragma once

// A second copy of each account's session in the keyring, so that an account
// whose stored session fails to load is not lost.

#include <memory>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

// The keyring entry's JSON text.
struct SessionBackup {
  // The pickled Olm account; null without encryption.
  std::optional<std::string> olmAccount;
  std::string accessToken;
  std::string userId;
  // The homeserver's base address.
  std::string homeserver;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  // The key the Olm account is pickled with: without it the pickle cannot be
  // read, should the encryption's own keyring entry be gone too.
  std::optional<std::string> pickleKey;

  static constexpr auto fields = matrix::record::fields(
      "SessionBackup", matrix::record::orNull(matrix::record::optional("olm_account", &SessionBackup::olmAccount)),
      matrix::record::required("access_token", &SessionBackup::accessToken),
      matrix::record::required("user_id", &SessionBackup::userId),
      matrix::record::required("homeserver", &SessionBackup::homeserver),
      matrix::record::orNull(matrix::record::optional("device_id", &SessionBackup::deviceId)),
      matrix::record::optional("device_name", &SessionBackup::deviceName),
      matrix::record::optional("pickle_key", &SessionBackup::pickleKey));

  // Fails when a required key is missing or is not a text.
  static SessionBackup fromJsonString(const std::string& text);
  std::string toString() const;
};

// "<application name>_session_backup_<client name>".
std::string sessionBackupEntry(const std::string& clientName);

// What the backup keeps of the client's encryption. Nothing while the
// client has no encryption: the Olm account and its pickle key join here
// once the encryption does.
struct BackupEncryption {
  std::optional<std::string> olmAccount;
  std::optional<std::string> pickleKey;
};
async::Future<BackupEncryption> backupEncryptionOf(std::shared_ptr<matrix::Client> client);
// Gives the restored session the pickle key of its backup, before the
// client is started with the backup's Olm account. Nothing to do while the
// client has no encryption.
async::Future<void> restoreBackupEncryption(std::shared_ptr<matrix::Client> client, SessionBackup backup);

// Starts the client (without waiting for its first sync or its loads); a
// signed-in start writes the backup, a failed one restores the session from
// it. Each failure raises one start-up notice; fails when the account cannot
// be started at all.
async::Future<void> initWithRestore(std::shared_ptr<matrix::Client> client);

// Removes the account's backup.
async::Future<void> deleteSessionBackup(std::string clientName);

}  // namespace tandrel::app
