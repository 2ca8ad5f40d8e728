#pragma once

#include <string>

#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Keeps an account's database file encrypted with SQLCipher: turns a plain
// file into an encrypted one before it is opened, and keys every connection.
class SqliteEncryptionHelper {
 public:
  // `cipher` is the text SQLCipher derives the database key from.
  SqliteEncryptionHelper(std::string path, std::string cipher);

  // Converts a plain SQLite file at the path in place; nothing to do when
  // there is no file or it is not a plain one.
  tandrel::async::Future<void> ensureDatabaseFileEncrypted();

  // The configure step of every new connection (see SqliteDatabase::open).
  void applyPragmaKey(SqliteDatabase& database) const;

  // True when the file begins with the header of a plain SQLite file.
  static bool isPlainSqliteFile(const std::string& path);

 private:
  std::string path_;
  std::string cipher_;
};

}  // namespace matrix
