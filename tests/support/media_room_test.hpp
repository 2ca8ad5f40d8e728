#pragma once

// The StatefulRoomClientTest with a file cache as the app builds it
// (10,000,000 bytes at most): the start of the attachment and file sending
// tests. Subclasses set `options` and `roomOptions` in their constructor.

#include <cstddef>
#include <memory>
#include <string>

#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/pass_through_encryption.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {

class MediaRoomTest : public StatefulRoomClientTest {
 protected:
  static constexpr std::int64_t kMaxCachedFileSize = 10'000'000;

  void SetUp() override {
    maxCachedFileSize = kMaxCachedFileSize;
    start();
    store = client->database();
  }

  // The client counts as one with end-to-end encryption; these tests need
  // only its presence.
  void standInForEncryption() {
    auto doors = std::make_shared<PassThroughEncryption>();
    client->setSyncEncryption(doors);
    client->roomEventEncryption = doors;
  }

  // Requests for media downloads so far.
  std::size_t downloads() {
    std::size_t count = 0;
    for (const auto& request : hs.scripted().requests()) {
      if (request.method == "GET" && request.path.find("/media/download/") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  std::shared_ptr<matrix::MatrixSdkDatabase> store;
};

}  // namespace tandrel::testing
