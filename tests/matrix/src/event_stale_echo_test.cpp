// A local echo left sending by an earlier run shows as failed once it is read
// again, through the sync processing and the store. On the StatefulHomeserver
// fixture for a signed-in client with a room.

#include <gtest/gtest.h>

#include <chrono>

#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::EventStatus;
using matrix::JoinedRoomUpdate;
using matrix::MatrixEvent;
using matrix::SyncUpdate;
using matrix::TimelineUpdate;

class StaleEchoTest : public StatefulRoomClientTest {
 protected:
  void SetUp() override { start(); }

  // Stores an echo of `txid` with status sending as a send would, made now.
  void storeEcho(const std::string& txid) {
    MatrixEvent echo(
        "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}, alice.id, txid,
        std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now()), std::nullopt,
        std::nullopt,
        nlohmann::json{{matrix::kMessageSendingStatusKey, -1}, {"transaction_id", txid}});
    TimelineUpdate timeline;
    timeline.events.emplace().push_back(echo);
    JoinedRoomUpdate joined;
    joined.timeline = timeline;
    SyncUpdate update;
    update.rooms.emplace().join.emplace().emplace(room->id, joined);
    // Its send counts as running while it is written.
    const auto running = room->sendQueue.start(txid);
    runUntilComplete(room->_handleFakeSync(update));
  }
  EventStatus statusAfterReading(const std::string& txid) {
    EXPECT_EQ(storedEvent(txid)->status, EventStatus::sending) << "as read";
    pumpEventQueue();
    return storedEvent(txid)->status;
  }
};

TEST_F(StaleEchoTest, AnEchoOlderThanTheTimeoutIsWrittenBackAsFailed) {
  storeEcho("t1");
  ASSERT_TRUE(room->lastEvent);
  clock.advance(60s);
  EXPECT_EQ(statusAfterReading("t1"), EventStatus::sending) << "not older than the timeout";

  clock.advance(1s);
  auto running = room->sendQueue.start("t1");
  EXPECT_EQ(statusAfterReading("t1"), EventStatus::sending) << "its send still runs";
  running.reset();

  EXPECT_EQ(statusAfterReading("t1"), EventStatus::error);
  EXPECT_TRUE(room->sendQueue.noStaleEchoFailing());
  const auto unsent = storedSending();
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(unsent[0].eventId, "t1");
}

TEST_F(StaleEchoTest, AnEchoInARoomWithoutLastEventStaysSending) {
  storeEcho("t1");
  room->updateInfo([](matrix::RoomInfo& info) { info.lastEvent.reset(); });
  clock.advance(61s);
  EXPECT_EQ(statusAfterReading("t1"), EventStatus::sending);
}

TEST_F(StaleEchoTest, ReadingInsideAStoreTransactionDoesNotWaitForItself) {
  storeEcho("t1");
  clock.advance(61s);
  int answers = 0;
  const auto subscription =
      client->syncStream.stream().listen([&](const SyncUpdate&) { ++answers; });
  auto database = client->database();
  runUntilComplete(database->transaction([&]() -> async::Future<void> {
    const auto echo = co_await client->roomStorage().getEventById("t1", room);
    EXPECT_EQ(echo->status, EventStatus::sending);
    // Read twice within the transaction: written back once, after it.
    co_await client->roomStorage().getEventById("t1", room);
  }));
  runUntil([&] { return storedEvent("t1")->status == EventStatus::error; });
  pumpEventQueue();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(room->sendQueue.noStaleEchoFailing());
}

}  // namespace
}  // namespace tandrel::testing
