#pragma once

// A client on a fresh store, signed in as alice to a StatefulHomeserver
// without a login request. Its sync loop runs only when a test asks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/src/client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::testing {

// `signingIn` signed in as `user` of `server`, its sync loop run only when
// asked.
inline void signInWithoutRequest(matrix::Client& signingIn, StatefulHomeserver& server, const FakeUser& user) {
  const auto session = server.signIn(user);
  signingIn.homeserver = server.homeserver();
  signingIn.bearerToken = session.accessToken;
  signingIn.userID = session.userId;
  signingIn.deviceID = session.deviceId;
  signingIn.backgroundSync = false;
}

class StatefulClientTest : public ::testing::Test {
 protected:
  StatefulClientTest() { signInWithoutRequest(client, alice); }

  // A client signed in as `user`, its sync loop run only when asked.
  void signInWithoutRequest(matrix::Client& signingIn, const FakeUser& user) {
    testing::signInWithoutRequest(signingIn, hs, user);
  }

  // One pass of the sync loop, processed into the room list and the store.
  // After the first pass the server holds it until there is news.
  void sync() {
    runUntilComplete(client.oneShotSync());
    const auto status = client.syncStatusStream.value();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, matrix::SyncStatus::finished);
  }

  // The requests whose decoded path segments are these; "*" matches any one.
  std::size_t requestCount(const std::string& method, const std::vector<std::string>& segments) {
    std::size_t count = 0;
    for (const auto& request : hs.scripted().requests()) {
      const auto path = request.pathSegments();
      if (request.method != method || path.size() != segments.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < path.size() && same; ++i) {
        same = segments[i] == "*" || segments[i] == path[i];
      }
      if (same) ++count;
    }
    return count;
  }

  StatefulHomeserver hs;
  FakeUser alice = hs.addUser("@alice:localhost", "password");
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  matrix::Client& client = account.client();
};

}  // namespace tandrel::testing
