// Client::loadArchiveWithTimeline against the StatefulHomeserver.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"
#include "tests/support/stateful_client_test.hpp"

namespace tandrel::testing {
namespace {

using nlohmann::json;

constexpr const char* kSync = "/_matrix/client/v3/sync";

// Reduces events to their ids in the given order, so that a failed comparison prints a readable
// list.
std::vector<std::string> idsOf(const std::vector<matrix::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.eventId);
  return ids;
}

using ClientArchiveTest = StatefulClientTest;

TEST_F(ClientArchiveTest, LoadsCycleTheirTimeoutsAndChangeNothingStored) {
  const auto tea = hs.createRoom(alice, {.name = "Tea"});
  hs.leave(tea, alice);
  client.presenceForSync = matrix::PresenceType::unavailable;

  std::vector<std::string> timeouts;
  // One load more than the cycle is long: the timeouts run from 0 to 29, and the 31st load is back
  // at 0.
  for (int i = 0; i < 31; ++i) {
    const auto archive = runUntilComplete(client.loadArchiveWithTimeline());
    ASSERT_EQ(archive.size(), 1u);
    // A missing parameter is recorded as "none", so it shows up as a difference in the list below.
    timeouts.push_back(hs.scripted().lastRequest().query("timeout").value_or("none"));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.push_back(std::to_string(i));
  expected.push_back("0");
  EXPECT_EQ(timeouts, expected);

  const auto& request = hs.scripted().lastRequest();
  EXPECT_EQ(request.query("since"), std::nullopt);
  EXPECT_EQ(request.query("set_presence"), "unavailable");
  // Parsing both sides makes the order of the keys irrelevant. Without a filter the fallback
  // "null" parses to a JSON null, which gives a failed comparison and not a parse error.
  EXPECT_EQ(json::parse(request.query("filter").value_or("null")),
            json::parse(R"({"room": {"include_leave": true, "state": {"lazy_load_members": true},
                                     "timeline": {"limit": 10}}})"));

  // The archive exists only in what the call returned. After 31 loads the client has no room in
  // memory or in storage, and its own sync position is still unset.
  EXPECT_TRUE(client.rooms.empty());
  EXPECT_TRUE(runUntilComplete(account.storage().getRoomList(client)).empty());
  EXPECT_EQ(client.prevBatch, std::nullopt);
}

TEST_F(ClientArchiveTest, ALeftRoomComesWithItsStateAccountDataAndNewestEventsFirst) {
  const auto tea = hs.createRoom(alice, {.name = "Tea"});
  hs.setAccountData(alice, "org.example.note", {{"text", "nice"}}, tea);
  // Twelve messages and the leave are more than the limit of 10, so the timeline is cut. It holds
  // the leave and then cup 11 down to cup 3.
  for (int i = 0; i < 12; ++i)
    hs.sendEvent(tea, alice, "m.room.message", textMessage("cup " + std::to_string(i)));
  hs.leave(tea, alice);
  // A room alice is still in, which must not appear: the archive below has one entry.
  hs.createRoom(alice, {.name = "Still here"});

  const auto archive = runUntilComplete(client.loadArchiveWithTimeline());
  ASSERT_EQ(archive.size(), 1u);
  const auto& [room, timeline] = archive.front();
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->room, room);
  const auto& chunk = timeline->chunk;
  EXPECT_EQ(room->id, tea.id);
  EXPECT_EQ(room->membership, matrix::Membership::leave);
  // The name was set before the twelve messages and lies outside the ten newest events, so it has
  // to come from the room's state.
  EXPECT_EQ(room->name(), "Tea");
  ASSERT_TRUE(room->roomAccountData.count("org.example.note"));
  EXPECT_EQ(room->roomAccountData.at("org.example.note").content, json({{"text", "nice"}}));

  const auto server = hs.timeline(tea);
  std::vector<std::string> newest;
  // The server's list is oldest first; walking it backwards gives the order expected of the chunk.
  for (auto it = server.rbegin(); it != server.rbegin() + 10; ++it) {
    newest.push_back((*it)["event_id"].get<std::string>());
  }
  EXPECT_EQ(idsOf(chunk.events), newest);
  EXPECT_EQ(chunk.events.front().type, "m.room.member") << "the leave is the newest";
  ASSERT_TRUE(room->prev_batch);
  // The chunk takes over the room's token for going further back, while the token in the other
  // direction is empty.
  EXPECT_EQ(chunk.prevBatch, *room->prev_batch);
  EXPECT_EQ(chunk.nextBatch, "");
  ASSERT_TRUE(room->lastEvent);
  // The leave is newer but is not used as the preview; the last message is.
  EXPECT_EQ(room->lastEvent->text(), "cup 11");
  EXPECT_EQ(client.getRoomById(tea.id), nullptr);
}

TEST_F(ClientArchiveTest, RoomsSortByTheirNewestPreviewEvent) {
  const auto event = [](const std::string& id, const std::string& type, std::int64_t ts,
                        json extra = json::object()) {
    json event = {{"type", type},
                  {"event_id", id},
                  {"sender", "@bob:localhost"},
                  {"origin_server_ts", ts},
                  {"content", textMessage(id)}};
    // The extra keys go in last. A state_key is what makes the topic a state event.
    event.update(extra);
    return event;
  };
  const auto left = [](json events) { return json{{"timeline", {{"events", events}}}}; };
  // A scripted answer stands in for the simulated server, which gives the test full control over
  // the timestamps and lets one room arrive as an empty object.
  hs.on("GET", kSync)
      .reply(200,
             {{"next_batch", "n"},
              {"rooms",
               {{"leave",
                 {// Oldest first on the wire: the reaction is the newest.
                  {"!a:localhost",
                   left(json::array({event("$message", "m.room.message", 5),
                                     event("$topic", "m.room.topic", 6, {{"state_key", ""}}),
                                     event("$reaction", "m.reaction", 7)}))},
                  {"!b:localhost", json::object()},
                  {"!c:localhost", left(json::array({event("$late", "m.room.message", 10)}))}}}}}});

  const auto archive = runUntilComplete(client.loadArchiveWithTimeline());
  std::vector<std::string> order;
  for (const auto& archived : archive) order.push_back(archived.room->id);
  // The previews are at 10 for !c and at 5 for !a, where the topic at 6 and the reaction at 7 are
  // passed over. !b has no preview event and comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"!c:localhost", "!a:localhost", "!b:localhost"}));
  ASSERT_TRUE(archive[1].room->lastEvent);
  EXPECT_EQ(archive[1].room->lastEvent->eventId, "$message");
  EXPECT_EQ(idsOf(archive[1].timeline->events()),
            (std::vector<std::string>{"$reaction", "$topic", "$message"}));
  EXPECT_FALSE(archive[2].room->lastEvent);
  // A room without a timeline in the answer still gets a timeline object, just one without events.
  EXPECT_TRUE(archive[2].timeline->events().empty());
}

TEST_F(ClientArchiveTest, AnAnswerWithoutLeftRoomsGivesAnEmptyArchive) {
  // Covers both ways the left rooms can be absent: no rooms key at all, and a rooms object that
  // has only joined rooms.
  for (const auto& answer : {json{{"next_batch", "n"}},
                             json{{"next_batch", "n"}, {"rooms", {{"join", json::object()}}}}}) {
    SCOPED_TRACE(answer.dump());
    hs.on("GET", kSync).reply(200, answer);
    EXPECT_TRUE(runUntilComplete(client.loadArchiveWithTimeline()).empty());
  }
}

}  // namespace
}  // namespace tandrel::testing
