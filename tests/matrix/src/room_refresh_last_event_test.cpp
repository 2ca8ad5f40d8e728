// Room::refreshLastEvent against the loopback FakeHomeserver.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/fake_homeserver_room_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserverRoomTest;
using tandrel::testing::runUntilComplete;

// Fixture for fetching a room's last event from the messages endpoint. The tests cover an answer
// with an event, an empty answer and no answer, and check what becomes of the last event the room
// already had.
class RefreshLastEventTest : public FakeHomeserverRoomTest {
 protected:
  tandrel::testing::Route& messages() {
    // The room id contains a slash, so this route is only met if the client escapes the id into a
    // single path segment.
    return server.onSegments("GET", {"_matrix", "client", "v3", "rooms", "!r/1:x", "messages"});
  }
};

TEST_F(RefreshLastEventTest, AsksForTheNewestPreviewEventAndKeepsIt) {
  messages()
      .reply(200, {{"start", "s"},
                   {"chunk",
                    {{{"type", "m.room.message"},
                      {"content", {{"body", "newest"}}},
                      {"sender", "@b:x"},
                      {"event_id", "$new"},
                      {"origin_server_ts", 42}}}}})
      .expectCalls(1);
  const auto event = runUntilComplete(room->refreshLastEvent());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventId, "$new");
  // The answer carries no status of ours; an event fetched from the server counts as synced.
  EXPECT_EQ(event->status, EventStatus::synced);
  ASSERT_TRUE(room->lastEvent);
  EXPECT_EQ(room->lastEvent->eventId, "$new");

  const auto& request = server.lastRequest();
  // Going backwards with a limit of one and no starting token asks for the newest matching event.
  EXPECT_EQ(request.query("dir"), "b");
  EXPECT_EQ(request.query("limit"), "1");
  EXPECT_EQ(request.query("from"), std::nullopt);
  // The filter travels as JSON text inside the query, so it is parsed before comparing.
  EXPECT_EQ(json::parse(*request.query("filter")),
            json({{"types", Client::kRoomPreviewLastEvents()}}));
}

TEST_F(RefreshLastEventTest, NoEventClearsOnlyThePlaceholder) {
  messages().reply(200, {{"start", "s"}, {"chunk", json::array()}}).expectCalls(2);
  // Puts the placeholder in place by hand: an event with its own type that stands for a refresh
  // under way.
  room->updateInfo([&](matrix::RoomInfo& info) {
    info.lastEvent =
        Event(json{{"body", "Refreshing last event..."}}, "com.corvane.refreshing_last_event",
              "txn", "@a:x", timestampFromMilliseconds(1), room);
  });
  EXPECT_EQ(runUntilComplete(room->refreshLastEvent()), std::nullopt);
  // With nothing found the placeholder must go, or the room would show it for good.
  EXPECT_FALSE(room->lastEvent);

  room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = Event(json{{"body", "old"}}, "m.room.message", "$old", "@a:x",
                          timestampFromMilliseconds(1), room); });
  EXPECT_EQ(runUntilComplete(room->refreshLastEvent()), std::nullopt);
  // An empty answer does not remove a real event, even though the server named none.
  EXPECT_TRUE(room->lastEvent);
}

TEST_F(RefreshLastEventTest, StopsWithTheClientWhileTheServerIsSilent) {
  tandrel::testing::Answer silent;
  // The request is taken but never answered, so only cancelling can end the refresh.
  silent.neverRespond = true;
  messages().replyWith(silent).expectCalls(1);
  room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = Event(json{{"body", "old"}}, "m.room.message", "$old", "@a:x",
                          timestampFromMilliseconds(1), room); });
  auto refreshing = room->refreshLastEvent();
  // Waits until the request has reached the server, so that the cancelling hits a refresh in the
  // middle of its call.
  tandrel::testing::runUntil([&] { return !server.requests().empty(); });
  // Cancelling the client's scope ends the pending refresh with a CancelledException.
  account.client().scope().cancel();
  EXPECT_THROW(runUntilComplete(refreshing), tandrel::async::CancelledException);
  // A cancelled refresh leaves the last event as it was.
  ASSERT_TRUE(room->lastEvent);
  EXPECT_EQ(room->lastEvent->eventId, "$old");
}

}  // namespace
}  // namespace matrix
