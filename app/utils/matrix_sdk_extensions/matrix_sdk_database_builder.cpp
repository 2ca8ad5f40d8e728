/*
 * Opens an account's SQLite store and deals with a keyring that gives no key and a file that does
 * not open. matrixSdkDatabaseBuilder runs buildOnce, which awaits getDatabaseCipher, opens the
 * file with that key and hands the database to the store together with the cache folder. A failed
 * open is handled inside buildOnce; other failures go up to the builder, which tries a second
 * time, except for an unavailable key, which goes straight to the caller. Folders and keyring come
 * from AccountEnvironment::current().
 */
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"

#include <glib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "app/config/setting_keys.hpp"
#include "app/utils/account_environment.hpp"
#include "app/utils/client_manager.hpp"
#include "app/utils/secure_storage.hpp"
#include "engine/messenger.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/secure_storage.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;
using matrix::Logs;

// Both a log line and the text of the user's warning when a key just written cannot be read back.
constexpr const char* kNotSupported = "Database encryption is not supported on this platform";

// The keyring as the store uses it for its own entries.
class StoreKeyring final : public matrix::SecureStorage {
 public:
  explicit StoreKeyring(std::shared_ptr<app::SecureStorage> keyring) : keyring_(std::move(keyring)) {}
  // The futures are passed through as they are, so a keyring failure reaches whoever awaits the
  // store's call.
  async::Future<std::optional<std::string>> read(std::string key) override { return keyring_->read(std::move(key)); }
  async::Future<void> write(std::string key, std::string value) override {
    return keyring_->write(std::move(key), std::move(value));
  }
  async::Future<void> remove(std::string key) override { return keyring_->deleteKey(std::move(key)); }

 private:
  std::shared_ptr<app::SecureStorage> keyring_;
};

// 32 bytes are ten groups of three and a rest of two, so base64 gives 11 x 4 = 44 characters, the
// last a "=". The raw bytes and GLib's buffer are overwritten before their release.
std::string newDatabaseKey() {
  auto bytes = matrix::secureRandomBytes(32);
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::memset(bytes.data(), 0, bytes.size());
  std::string key(encoded);
  std::memset(encoded, 0, key.size());
  g_free(encoded);
  for (auto& c : key) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return key;
}

// Whether the failure says there is no keyring at all, rather than one
// that is locked or did not answer.
bool keyringMissing(const std::exception_ptr& error) {
  // Rethrowing is the way to learn the type inside an exception_ptr, which must not be null. The
  // answer only picks the log wording; both cases end without a key.
  try {
    std::rethrow_exception(error);
  } catch (const engine::MethodNotImplementedException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// errorText is taken by value because the coroutine is spawned and can outlive the caller's
// variable.
async::Future<void> showNoEncryptionWarning(std::string errorText) {
  if (AppSettings::noEncryptionWarningShown.value()) co_return;
  auto l10n = co_await l10n::lookupDesktopL10n();
  ClientManager::sendInitNotification(*l10n, std::string(l10n->noDatabaseEncryption()), std::move(errorText));
  // Stored last, so that a notification that throws leaves the flag unset and the warning is tried
  // again.
  co_await AppSettings::noEncryptionWarningShown.setItem(true);
}

async::Future<std::optional<std::string>> readOrCreateKey() {
  const auto& environment = AccountEnvironment::current();
  auto keyring = environment.keyring;
  const auto entry = environment.databaseKeyEntry;
  std::optional<std::string> errorText;
  std::exception_ptr failure;
  try {
    if (auto stored = co_await keyring->read(entry)) co_return stored;
    co_await keyring->write(entry, newDatabaseKey());
    // Reading back shows that the keyring kept the key. A file encrypted with a key that was
    // dropped could not be opened again.
    if (auto stored = co_await keyring->read(entry)) co_return stored;
    Logs::instance().w(kNotSupported);
    errorText = kNotSupported;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    errorText = matrix::describeException(failure);
    if (keyringMissing(failure)) {
      Logs::instance().w(kNotSupported, errorText);
    } else {
      Logs::instance().w("Unable to init database encryption", errorText);
    }
  }
  // errorText is set on both ways to this line. Spawning keeps the account's opening from waiting
  // for the notification.
  async::spawn(showNoEncryptionWarning(*errorText));
  co_return std::nullopt;
}

async::Future<std::shared_ptr<matrix::MatrixSdkDatabase>> buildOnce(std::string clientName) {
  const auto cipher = co_await getDatabaseCipher();
  const auto cacheFolder = getFileStorageLocation();
  const auto path = databasePath(clientName).string();
  // SQLite creates a missing file but not its folders.
  fs::create_directories(fs::path(path).parent_path());

  std::optional<matrix::SqliteEncryptionHelper> helper;
  if (cipher) {
    helper.emplace(path, *cipher);
    co_await helper->ensureDatabaseFileEncrypted();
  } else if (fs::exists(path) && fs::file_size(path) > 0 && !matrix::SqliteEncryptionHelper::isPlainSqliteFile(path)) {
    // Most likely encrypted with the key the keyring holds but would not
    // give this time: setting it aside would lose the account for good.
    throw DatabaseKeyUnavailableError("The database of " + clientName +
                                      " is encrypted, but the keyring gave no key for it. It is kept as it "
                                      "is and opened again at the next start.");
  }
  matrix::SqliteDatabase::Configure configure;
  // configure refers to the local helper, so it must not be used after this coroutine ends.
  if (helper) configure = [&helper](matrix::SqliteDatabase& db) { helper->applyPragmaKey(db); };

  std::shared_ptr<matrix::SqliteDatabase> database;
  std::exception_ptr failure;
  try {
    database = matrix::SqliteDatabase::open(path, configure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Logs::instance().wtf("Unable to open database " + path, matrix::describeException(failure));
    // Frees the path, so the second open starts an empty database; if that fails too, the error
    // goes to matrixSdkDatabaseBuilder.
    setDatabaseAside(path);
    database = matrix::SqliteDatabase::open(path, configure);
  }

  std::shared_ptr<matrix::SecureStorage> keyring;
  // Without a cipher the pointer stays null and the store gets no keyring.
  if (cipher) keyring = std::make_shared<StoreKeyring>(AccountEnvironment::current().keyring);
  co_return co_await matrix::MatrixSdkDatabase::init(clientName, std::move(database), cacheFolder,
                                                     kMaxFileCacheSize, std::move(keyring),
                                                     &matrix::convertLegacyDeviceKeysList);
}

async::Future<void> reportBuildFailure(std::string errorText) {
  std::exception_ptr failure;
  // A failed notification is only logged, so it cannot stop the rebuild that follows.
  try {
    auto l10n = co_await l10n::lookupDesktopL10n();
    ClientManager::sendInitNotification(*l10n, std::string(l10n->initAppError()), std::move(errorText));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().e("Unable to send error notification", matrix::describeException(failure));
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // Eight digits, a hyphen and six digits take 15 characters plus the terminator. Two calls within
  // a second give the same text, which setDatabaseAside allows for.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

async::Future<std::optional<std::string>> getDatabaseCipher() {
  static std::optional<async::SharedFuture<std::optional<std::string>>> inFlight;
  if (!inFlight) {
    inFlight = readOrCreateKey().share();
  }
  // Each waiter keeps its own copy, so the first to resume may clear inFlight. The isDone test
  // below keeps a late waiter from clearing a newer request still running.
  auto running = *inFlight;
  std::optional<std::string> key;
  std::exception_ptr failure;
  try {
    key = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // The next start of an account reads the keyring anew.
  if (inFlight && inFlight->isDone()) inFlight.reset();
  if (failure) std::rethrow_exception(failure);
  co_return key;
}

std::optional<fs::path> getFileStorageLocation() {
  const auto& cache = AccountEnvironment::current().cacheFolder;
  if (!cache) {
    Logs::instance().w("No temporary directory for file cache available on this platform.");
    return std::nullopt;
  }
  auto folder = *cache / kFileCacheFolderName;
  fs::create_directories(folder);
  return folder;
}

fs::path databasePath(const std::string& clientName) {
  return AccountEnvironment::current().supportFolder / (clientName + ".sqlite");
}

fs::path setDatabaseAside(const fs::path& path) {
  const auto base = path.string() + ".broken-" + timestamp();
  auto aside = base;
  auto taken = [](const std::string& candidate) {
    return fs::exists(candidate) || fs::exists(candidate + "-wal") || fs::exists(candidate + "-shm");
  };
  // A taken name gets "-2", then "-3" and so on; a leftover -wal or -shm alone also counts as
  // taken.
  for (int n = 2; taken(aside); ++n) aside = base + "-" + std::to_string(n);
  fs::rename(path, aside);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code missing;
    // Either file may be absent, so errors are ignored here, while a failed rename of the database
    // itself throws.
    fs::rename(path.string() + suffix, aside + suffix, missing);
  }
  std::error_code ignored;
  // SQLite would take a journal left under the old name for that of the new database.
  fs::remove(path.string() + "-journal", ignored);
  Logs::instance().w("Database set aside as " + aside);
  return aside;
}

async::Future<std::shared_ptr<matrix::MatrixSdkDatabase>> matrixSdkDatabaseBuilder(std::string clientName) {
  std::exception_ptr failure;
  try {
    co_return co_await buildOnce(clientName);
  } catch (const DatabaseKeyUnavailableError&) {
    // Passed on before the recovery below, which would set the still readable file aside.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const auto errorText = matrix::describeException(failure);
  Logs::instance().wtf("Unable to construct database!", errorText);
  co_await reportBuildFailure(errorText);
  const auto path = databasePath(clientName);
  // The build may have failed before a file existed, and renaming a missing file would throw.
  if (fs::exists(path)) setDatabaseAside(path);
  // The last attempt: its failure goes to the caller.
  co_return co_await buildOnce(std::move(clientName));
}

}  // namespace tandrel::app
