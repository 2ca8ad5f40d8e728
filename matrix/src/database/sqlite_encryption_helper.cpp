#include "matrix/src/database/sqlite_encryption_helper.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

constexpr std::array<char, 15> kPlainHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                               'o', 'r', 'm', 'a', 't', ' ', '3'};

// The tables of the data, without SQLite's own.
constexpr const char* kCountTablesSql =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
    "ESCAPE '\\'";

std::int64_t firstColumnAsInteger(const SqlResult& result) {
  if (result.rows.empty() || result.rows.front().empty()) return -1;
  const auto& value = result.rows.front().front();
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* text = std::get_if<std::string>(&value)) {
    try {
      return std::stoll(*text);
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

// Flushes a file, or a folder's entries, to the disk.
void syncFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "Unable to flush " + path);
  }
  ::close(fd);
}

// The key with the page size it goes with, before anything reads the file.
// 4 KB cipher pages match the file system's blocks; every file is made so.
void keyDatabase(SqliteDatabase& database, const std::string& key) {
  database.key(key);
  database.execute("PRAGMA cipher_page_size = 4096");
}

// Whether the key given opens the file: a wrong one makes the first page
// unreadable.
bool opensWithKey(SqliteDatabase& database) {
  try {
    database.query("SELECT count(*) FROM sqlite_master");
    return true;
  } catch (const SqliteException& e) {
    if (e.code() == SQLITE_NOTADB) return false;
    throw;
  }
}

}  // namespace

SqliteEncryptionHelper::SqliteEncryptionHelper(std::string path, std::string cipher)
    : path_(std::move(path)), cipher_(std::move(cipher)), rawKey_(rawKeyOf(cipher_)) {}

std::optional<std::string> SqliteEncryptionHelper::rawKeyOf(const std::string& cipher) {
  if (cipher.size() != 44 || cipher[43] != '=' || cipher[42] == '=') return std::nullopt;
  std::string standard = cipher;
  for (auto& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!g_ascii_isalnum(c) && c != '=') {
      return std::nullopt;
    }
  }
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(standard.c_str(), &length),
                                                   &g_free);
  if (!bytes || length != 32) {
    if (bytes) std::memset(bytes.get(), 0, length);
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key = "x'";
  for (gsize i = 0; i < length; ++i) {
    key += kHex[bytes.get()[i] >> 4];
    key += kHex[bytes.get()[i] & 0xF];
  }
  key += '\'';
  std::memset(bytes.get(), 0, length);
  return key;
}

bool SqliteEncryptionHelper::isPlainSqliteFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<char, kPlainHeader.size()> header{};
  if (!file.read(header.data(), header.size())) return false;  // shorter: not plain
  return header == kPlainHeader;
}

Future<void> SqliteEncryptionHelper::ensureDatabaseFileEncrypted() {
  namespace fs = std::filesystem;
  auto& logs = Logs::instance();
  if (!fs::exists(path_)) co_return;
  if (!isPlainSqliteFile(path_)) co_return;

  logs.d("Warning: Found unencrypted sqlite database. Encrypting using SQLCipher.");
  const std::string encryptedPath = path_ + ".encrypted";
  // A copy left by an attempt that broke off would make the export fail.
  SqliteDatabase::deleteDatabase(encryptedPath);

  // Until the rename below the plain file's data is neither changed nor
  // removed (opening it only switches it to WAL mode), so whatever fails on
  // the way leaves the account's data where it was.
  try {
    SqliteDatabase::createPrivateFile(encryptedPath);
    std::int64_t tables = 0;
    {
      auto plain = SqliteDatabase::open(path_);
      tables = firstColumnAsInteger(plain->query(kCountTablesSql));
      // Bound, not spliced into the SQL: the path and the key may hold quotes.
      plain->execute("ATTACH DATABASE ? AS encrypted KEY ?",
                     {encryptedPath, rawKey_ ? *rawKey_ : cipher_});
      plain->execute("PRAGMA encrypted.cipher_page_size = 4096");
      plain->execute("SELECT sqlcipher_export('encrypted');");
      plain->execute("DETACH DATABASE encrypted;");
      plain->close();
    }

    logs.d("Migrated data to temporary database. Checking integrity.");
    {
      auto check =
          SqliteDatabase::open(encryptedPath, [this](SqliteDatabase& db) {
            keyDatabase(db, rawKey_ ? *rawKey_ : cipher_);
          });
      const auto result = check->query("PRAGMA integrity_check");
      const auto* answer = result.rows.size() == 1 && !result.rows[0].empty()
                               ? std::get_if<std::string>(&result.rows[0][0])
                               : nullptr;
      if (!answer || *answer != "ok") {
        throw std::runtime_error("The encrypted copy of the database failed its integrity check");
      }
      if (firstColumnAsInteger(check->query(kCountTablesSql)) != tables) {
        throw std::runtime_error("The encrypted copy of the database misses tables");
      }
      check->close();
    }
    // On the disk before it takes the place of the plain file.
    syncFile(encryptedPath, O_RDONLY);
  } catch (...) {
    try {
      SqliteDatabase::deleteDatabase(encryptedPath);
    } catch (const std::exception& e) {
      logs.w("Unable to remove the unfinished encrypted database", e.what());
    }
    throw;
  }

  logs.d("New file encrypted. Deleting plain text database.");
  // Journal files of the plain file would be taken for the encrypted one's.
  // Closing the plain database has already folded them in.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(path_ + suffix, ignored);
  }
  // One rename replaces the plain file, so there is no moment without a
  // whole database file at the path.
  fs::rename(encryptedPath, path_);
  const auto folder = fs::path(path_).parent_path();
  try {
    syncFile(folder.empty() ? std::string(".") : folder.string(), O_RDONLY | O_DIRECTORY);
  } catch (const std::exception& e) {
    // The file is in place and whole either way; only the rename's
    // durability across a power cut is in question.
    logs.w("Unable to flush the database folder", e.what());
  }
  logs.d("Migration done.");
}

void SqliteEncryptionHelper::applyPragmaKey(SqliteDatabase& database) const {
  auto& logs = Logs::instance();
  const auto version = database.query("PRAGMA cipher_version;");
  if (version.rows.empty()) {
    throw tandrel::async::StateError(
        "SQLCipher library is not available, please check your dependencies!");
  }
  std::string versionText = "null";
  if (version.rows.size() == 1) {
    if (const auto* text = std::get_if<std::string>(&version.rows[0].at(0))) versionText = *text;
  }
  logs.d("PRAGMA supported by bundled SQLite. Encryption supported. SQLCipher version: " +
         versionText + ".");

  keyDatabase(database, rawKey_ ? *rawKey_ : cipher_);
  if (rawKey_ && !opensWithKey(database)) {
    // Keyed by an older release: the key it derived opens it, once.
    keyDatabase(database, cipher_);
    if (opensWithKey(database)) {
      logs.i("Switching database to its raw key...");
      database.rekey(*rawKey_);
    }
  }

  if (firstColumnAsInteger(database.query("PRAGMA auto_vacuum")) == 2) {
    database.execute("PRAGMA incremental_vacuum");
  } else {
    logs.i("Switching database to incremental auto_vacuum...");
    database.execute("PRAGMA auto_vacuum = 2");
    database.execute("VACUUM");
  }
}

}  // namespace matrix
