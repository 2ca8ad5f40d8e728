#pragma once

#include <optional>
#include <string>

#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Keeps an account's database file encrypted with SQLCipher: turns a plain
// file into an encrypted one before it is opened, and keys every connection.
class SqliteEncryptionHelper {
 public:
  // `cipher` is the database key. The app's keys are the URL-safe base64 of
  // 32 random bytes: those bytes are the key itself, handed over raw, so
  // that opening costs no key derivation. Any other text is a passphrase
  // SQLCipher derives the key from.
  SqliteEncryptionHelper(std::string path, std::string cipher);

  // Converts a plain SQLite file at the path in place; nothing to do when
  // there is no file or it is not a plain one.
  tandrel::async::Future<void> ensureDatabaseFileEncrypted();

  // The configure step of every new connection (see SqliteDatabase::open).
  // A file keyed with the passphrase form of a raw key, as older releases
  // keyed every file, is re-encrypted under the raw key the first time.
  void applyPragmaKey(SqliteDatabase& database) const;

  // The key SQLCipher uses as it is ("x'" + 64 hex digits + "'") for the
  // base64 of 32 bytes, else nothing.
  static std::optional<std::string> rawKeyOf(const std::string& cipher);

  // True when the file begins with the header of a plain SQLite file.
  static bool isPlainSqliteFile(const std::string& path);

 private:
  std::string path_;
  std::string cipher_;
  std::optional<std::string> rawKey_;
};

}  // namespace matrix
