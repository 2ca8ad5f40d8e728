#pragma once

// A client signed in to the StatefulHomeserver as alice, with one room she
// created already in its list, on a fake clock. The sync loop runs only when
// a test asks for a pass.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matrix/src/client.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {

class StatefulRoomClientTest : public ::testing::Test {
 protected:
  // Call from the test (or its SetUp) once `options` and `roomOptions` are set.
  void start();
  void TearDown() override;

  // The requests to the room's (or this room's) send endpoint, in order.
  std::vector<RecordedRequest> sendRequests() { return sendRequests(fakeRoom); }
  std::vector<RecordedRequest> sendRequests(const FakeRoom& to);
  // The raw path of the send endpoint for this event type and transaction id.
  std::string sendPath(const std::string& txid, const std::string& type = "m.room.message") const;
  // The stored event under this id, or none.
  std::optional<matrix::Event> storedEvent(const std::string& id);
  // The room's stored unsent events.
  std::vector<matrix::Event> storedSending();
  // One of alice's own messages, sent and read back as the room sees it.
  matrix::Event ownMessage();
  // Drives the loop until `count` entries starting with `prefix` were logged:
  // the client has reached the wait that follows them, so moving the clock
  // now moves it for that wait.
  void untilLogged(const std::string& prefix, std::size_t count);
  // Another signed-in client of the same server, on its own store, for a
  // user added with hs.addUser; its first sync pass has been processed. Disposed at
  // teardown.
  std::shared_ptr<matrix::Client> addClient(const FakeUser& user);

  LogCapture logs;
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  TempDir dir;
  matrix::ClientOptions options;
  FakeRoomOptions roomOptions;
  // Media files up to this size are cached in `dir`; 0 keeps no file cache.
  std::int64_t maxCachedFileSize = 0;
  FakeUser alice;
  FakeRoom fakeRoom;
  std::shared_ptr<matrix::SqliteDatabase> sqlite;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::Room> room;
  std::vector<std::shared_ptr<matrix::Client>> otherClients;
};

}  // namespace tandrel::testing
