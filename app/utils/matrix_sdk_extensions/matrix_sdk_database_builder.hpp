#pragma once

// Each account's store: one SQLite file in the application support folder,
// encrypted with SQLCipher under one key all accounts of the device share,
// which lives in the desktop keyring.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class MatrixSdkDatabase;
}

namespace tandrel::app {

// The account's database is encrypted, and no key could be had from the
// keyring this run (locked, or not answering). The file is kept as it is:
// the account stays signed out until a later start can read the key.
class DatabaseKeyUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kMaxFileCacheSize = 10'000'000;
inline constexpr std::string_view kFileCacheFolderName = "quorvelchat_download_cache";

// The database key: read from the keyring, or made (32 secure random bytes
// as 44 characters of padded base64url) and written there when the keyring
// has none. None when the keyring cannot give or hold one; then the
// one-time notice is raised. Requests that overlap share one operation, so
// accounts opened together get the same key. A stored key is never
// replaced here.
async::Future<std::optional<std::string>> getDatabaseCipher();

// The media cache folder, made with its parents; none when the platform has
// no cache folder.
std::optional<std::filesystem::path> getFileStorageLocation();

// "<support folder>/<client name>.sqlite".
std::filesystem::path databasePath(const std::string& clientName);

// Moves an unreadable database file (and its -wal and -shm files) aside,
// under a name no earlier set-aside file has; gives the new path.
std::filesystem::path setDatabaseAside(const std::filesystem::path& path);

// The opened store of the account: a plain file is encrypted first when
// there is a key; a file that does not open with the key is set aside for a
// new, empty one; a store that cannot be built is reported, set aside and
// built once more. Without a key an encrypted file is never touched:
// DatabaseKeyUnavailableError.
async::Future<std::shared_ptr<matrix::MatrixSdkDatabase>> matrixSdkDatabaseBuilder(
    std::string clientName);

}  // namespace tandrel::app
