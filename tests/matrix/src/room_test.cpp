/*
 * Checks a Room on its own, with a test client and a database in a temporary directory but no
 * scripted homeserver. Events go in through setState, setEphemeral and updateInfo, and the tests
 * read back what the room keeps, announces on the client's stream or writes to its row. Stream
 * updates are delivered later, so the event queue has to run before they are counted. Tests that
 * depend on time put a fake clock in place before the step that reads it.
 */
#include "matrix/src/room.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

class RoomTest : public ::testing::Test {
 protected:
  // The order of the members matters: account opens a file in dir, and room refers to the
  // account's client. They are destroyed in reverse, so the room goes first and the directory
  // last.
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  // The event id is made from the state key alone, so events with the same key share an id, and
  // the timestamp is 7 ms for all.
  std::shared_ptr<Event> stateEvent(const std::shared_ptr<Room>& of, std::string type,
                                    std::string stateKey, json content = json::object()) {
    return std::make_shared<Event>(std::move(content), std::move(type), "$" + stateKey, "@a:x",
                                   timestampFromMilliseconds(7), of,
                                   Event::Fields{.stateKey = stateKey});
  }
};

TEST_F(RoomTest, StateIsKeptByTypeAndStateKeyAndAnnounced) {
  std::vector<RoomStateUpdate> seen;
  auto subscription = account.client().roomStateStream.stream().listen(
      [&](const RoomStateUpdate& update) { seen.push_back(update); });

  room->setState(stateEvent(room, "m.room.name", "", {{"name", "A"}}));
  room->setState(stateEvent(room, "m.room.name", "", {{"name", "B"}}));
  EXPECT_EQ(room->getState("m.room.name")->content["name"], "B");
  // Leaving out the state key means the empty one, and both calls give the same object.
  EXPECT_EQ(room->getState("m.room.name", ""), room->getState("m.room.name"));
  EXPECT_EQ(room->getState("m.room.topic"), nullptr);
  EXPECT_EQ(room->getState("m.room.name", "other"), nullptr);

  // Refused: an event of another room, and an event without state key.
  tandrel::testing::LogCapture logs;
  const auto other = std::make_shared<Room>("!other:x", account.client());
  room->setState(stateEvent(other, "m.room.topic", ""));
  room->setState(std::make_shared<StrippedStateEvent>("m.room.topic", json::object(), "@a:x"));
  EXPECT_EQ(room->states.count("m.room.topic"), 0u);
  EXPECT_EQ(logs.titles(Level::wtf),
            std::vector<std::string>{"Tried to set state event for wrong room!"});
  EXPECT_EQ(
      logs.titles(Level::warning),
      std::vector<std::string>{
          "Tried to set a non state event with type \"m.room.topic\" as state event for a room"});

  // The stream delivers from the event queue. Two updates and not four: refused events are not
  // announced.
  pumpEventQueue();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].roomId, "!r:x");
  EXPECT_EQ(seen[1].state->content["name"], "B");
}

TEST_F(RoomTest, TypingIsDroppedThirtySecondsAfterTheLastTypingEvent) {
  // Has to exist before the first typing event, so that the timer starts on the fake clock.
  tandrel::async::ScopedFakeClock clock;
  room->setEphemeral(BasicEvent("m.typing", {{"user_ids", {"@a:x"}}}));
  room->setEphemeral(BasicEvent("m.receipt", json::object()));
  clock->advance(std::chrono::seconds(20));
  // Restarts the 30 s. The first event would have expired at 30 s, but the entry is still there at
  // 20 + 29 = 49 s and goes at 50 s.
  room->setEphemeral(BasicEvent("m.typing", {{"user_ids", {"@b:x"}}}));
  clock->advance(std::chrono::seconds(29));
  ASSERT_TRUE(room->ephemerals.contains("m.typing"));
  EXPECT_EQ(room->ephemerals.at("m.typing").content["user_ids"][0], "@b:x");
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(room->ephemerals.contains("m.typing"));
  EXPECT_TRUE(room->ephemerals.contains("m.receipt"));
}

TEST_F(RoomTest, StoredRowReadsLeniently) {
  const auto read = [&](json row) { return Room::fromJson(row, account.client()); };
  const json base = {{"id", "!s:x"},
                     {"notification_count", 2},
                     {"highlight_count", 1},
                     {"summary", json::object()}};
  auto kicked = base;
  kicked["membership"] = "kick";
  // An unknown membership is read as join instead of rejecting the row.
  EXPECT_EQ(read(kicked)->membership, Membership::join);
  EXPECT_FALSE(read(base)->lastEvent);
  auto nullLast = base;
  nullLast["last_event"] = nullptr;
  EXPECT_FALSE(read(nullLast)->lastEvent);

  // Leniency ends at the fields a room can't do without: a bool in place of a string, number or
  // object throws.
  for (const char* broken : {"id", "notification_count", "summary"}) {
    auto row = base;
    row[broken] = true;
    EXPECT_THROW(read(row), TypeError) << broken;
  }
}

TEST_F(RoomTest, RowRoundTripsWithItsLastEvent) {
  EXPECT_EQ(room->toJson()["summary"], json::object());
  EXPECT_TRUE(room->toJson()["last_event"].is_null());

  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.prevBatch = "t1"; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = 3; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = Event(json{{"body", "hi"}}, "m.room.message", "$e", "@a:x",
                          timestampFromMilliseconds(9), room); });
  const auto row = room->toJson();
  const auto back = Room::fromJson(row, account.client());
  // Comparing whole rows also covers fields that are not named here.
  EXPECT_EQ(back->toJson(), row);
  ASSERT_TRUE(back->lastEvent);
  EXPECT_EQ(back->lastEvent->room(), back) << "the last event belongs to the new room";
}

TEST_F(RoomTest, EncryptionAndLatestEventTime) {
  EXPECT_FALSE(room->encrypted());
  room->setState(stateEvent(room, "m.room.encryption", ""));
  // The event names no algorithm, yet the room must count as encrypted, or messages would go out
  // in the clear.
  EXPECT_EQ(room->encryptionAlgorithm(), "");
  EXPECT_TRUE(room->encrypted());

  using namespace std::chrono;
  // Stands for no known time and sorts before real events.
  EXPECT_EQ(room->latestEventReceivedTime(),
            time_point_cast<milliseconds>(sys_days(year(0) / January / 1)));
  room->setState(stateEvent(room, "m.room.create", ""));
  EXPECT_EQ(room->latestEventReceivedTime(), timestampFromMilliseconds(7));
  tandrel::async::ScopedFakeClock clock;
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  // An invite counts as received now, ahead of the create event's 7 ms. The fake clock makes the
  // comparison exact.
  EXPECT_EQ(room->latestEventReceivedTime(), clock->now());
}

TEST_F(RoomTest, RefreshLastEventOfARoomNotJoinedAsksNobody) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::leave; });
  // Completes with no event for a room that was left.
  EXPECT_EQ(runUntilComplete(room->refreshLastEvent()), std::nullopt);
}

TEST_F(RoomTest, PostLoadAddsTheStoredStateThatIsNotImportantOnce) {
  auto& storage = account.storage();
  for (auto [type, key] : {std::pair{"m.room.topic", ""}, {"m.room.name", ""}, {"org.x", "k"}}) {
    // Written straight to the storage, past the room, so whatever the room has afterwards was
    // added by postLoad.
    runUntilComplete(storage.storeEventUpdate("!r:x", stateEvent(room, type, key),
                                              EventUpdateType::state, account.client()));
  }
  runUntilComplete(room->postLoad());
  EXPECT_FALSE(room->partial);
  EXPECT_TRUE(room->getState("m.room.topic"));
  EXPECT_TRUE(room->getState("org.x", "k"));
  // The name is in the storage too, but postLoad leaves it out.
  EXPECT_FALSE(room->getState("m.room.name")) << "important state is loaded with the room list";
}

}  // namespace
}  // namespace matrix
