#include "matrix/src/database/sqlite_encryption_helper.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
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

}  // namespace

SqliteEncryptionHelper::SqliteEncryptionHelper(std::string path, std::string cipher)
    : path_(std::move(path)), cipher_(std::move(cipher)) {}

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

  {
    auto plain = SqliteDatabase::open(path_);
    // Bound, not spliced into the SQL: paths may hold quotes.
    plain->execute("ATTACH DATABASE ? AS encrypted KEY ?", {encryptedPath, cipher_});
    plain->execute("SELECT sqlcipher_export('encrypted');");
    plain->execute("DETACH DATABASE encrypted;");
    plain->close();
  }

  logs.d("Migrated data to temporary database. Checking integrity.");
  try {
    auto check =
        SqliteDatabase::open(encryptedPath, [this](SqliteDatabase& db) { db.key(cipher_); });
    const auto result = check->query("PRAGMA quick_check");
    const auto* answer =
        result.rows.empty() ? nullptr : std::get_if<std::string>(&result.rows[0][0]);
    if (!answer || *answer != "ok") throw std::runtime_error("Encrypted copy failed its check");
    check->close();
  } catch (...) {
    // The plain file stays; nothing is lost.
    SqliteDatabase::deleteDatabase(encryptedPath);
    throw;
  }

  logs.d("New file encrypted. Deleting plain text database.");
  // One rename replaces the plain file, so there is no moment without a
  // database file at the path.
  fs::rename(encryptedPath, path_);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(path_ + suffix, ignored);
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

  database.key(cipher_);

  if (firstColumnAsInteger(database.query("PRAGMA auto_vacuum")) == 2) {
    database.execute("PRAGMA incremental_vacuum");
  } else {
    logs.i("Switching database to incremental auto_vacuum...");
    database.execute("PRAGMA auto_vacuum = 2");
    database.execute("VACUUM");
  }
}

}  // namespace matrix
