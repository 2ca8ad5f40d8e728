#pragma once

// A store on a database file and a client over it, for tests of the room
// model and the store's room operations. Opening the same file again (after
// `close`) plays a new process reading what the last one wrote.

#include <memory>
#include <string>

#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {

class TestClient {
 public:
  // `key` encrypts the database file when it is not empty.
  explicit TestClient(const std::string& path, matrix::ClientOptions options = {},
                      const std::string& key = "", const std::string& clientName = "test");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  matrix::Client& client() { return *client_; }
  const std::shared_ptr<matrix::Client>& shared() { return client_; }
  matrix::RoomStorage& storage() { return client_->roomStorage(); }
  matrix::SqliteDatabase& sqlite() { return *sqlite_; }

  // Closes the store; the client stays but may not touch it any more.
  void close();

 private:
  std::shared_ptr<matrix::SqliteDatabase> sqlite_;
  std::shared_ptr<matrix::MatrixSdkDatabase> store_;
  std::shared_ptr<matrix::Client> client_;
  bool closed_ = false;
};

}  // namespace tandrel::testing
