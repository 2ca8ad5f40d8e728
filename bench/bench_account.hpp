#pragma once

// A client over a store of its own in a throw-away folder, as several
// benchmarks need one; with a key the store is encrypted as an account's is.
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"

namespace bench {

struct Account {
  explicit Account(std::optional<std::string> key = std::nullopt) {
    const auto path = folder.file("account.sqlite");
    std::shared_ptr<matrix::SqliteDatabase> sqlite;
    if (key) {
      matrix::SqliteEncryptionHelper helper(path, *key);
      sqlite = matrix::SqliteDatabase::open(
          path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); });
    } else {
      sqlite = matrix::SqliteDatabase::open(path);
    }
    store = finish(matrix::MatrixSdkDatabase::init("bench", sqlite));
    client = std::make_shared<matrix::Client>("bench", store);
  }
  ~Account() {
    client.reset();
    finish(store->close());
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  TempFolder folder;
  std::shared_ptr<matrix::MatrixSdkDatabase> store;
  std::shared_ptr<matrix::Client> client;
};

}  // namespace bench
