/*
 * Opens a SQLite file, plain or encrypted, runs the store's asynchronous set-up to its end and
 * builds a client on it, so the object is ready when its constructor returns.
 */
#include "tests/support/test_client.hpp"

#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::testing {

TestClient::TestClient(const std::string& path, matrix::ClientOptions options,
                       const std::string& key, const std::string& clientName) {
  if (key.empty()) {
    sqlite_ = matrix::SqliteDatabase::open(path);
  } else {
    matrix::SqliteEncryptionHelper helper(path, key);
    // The callback borrows `helper`, which lives only to the end of this block.
    sqlite_ = matrix::SqliteDatabase::open(
        path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); });
  }
  store_ = runUntilComplete(matrix::MatrixSdkDatabase::init("account", sqlite_));
  client_ = std::make_shared<matrix::Client>(clientName, store_, std::move(options));
}

TestClient::~TestClient() { close(); }

void TestClient::close() {
  if (closed_) return;
  // Set before the store closes, so the destructor does nothing after an explicit close.
  closed_ = true;
  runUntilComplete(store_->close());
}

}  // namespace tandrel::testing
