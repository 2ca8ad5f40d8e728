#pragma once

// A client on a fresh store, signed in to a loopback FakeHomeserver, and one
// room of it not yet in its list: the start of the room model's server tests.

#include <gtest/gtest.h>

#include <memory>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::testing {

class FakeHomeserverRoomTest : public ::testing::Test {
 protected:
  // A room id with a "/" checks that it stays one path segment.
  static constexpr const char* kRoomId = "!r/1:x";

  // Without a user id: fixtures that need one set it.
  void SetUp() override {
    account.client().homeserver = server.homeserver();
    account.client().bearerToken = "token";
  }

  FakeHomeserver server;
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<matrix::Room> room = std::make_shared<matrix::Room>(kRoomId, account.client());
};

}  // namespace tandrel::testing
