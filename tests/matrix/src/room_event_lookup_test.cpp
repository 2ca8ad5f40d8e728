// Room::getEventById, getEventContext and searchEvents against the
// StatefulHomeserver.

#include <gtest/gtest.h>

#include <stdexcept>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/stateful_client_test.hpp"

namespace tandrel::testing {
namespace {

using matrix::Event;
using matrix::MatrixException;
using matrix::Room;
using nlohmann::json;

// Gives the path split into segments, as the request helpers take it, so a room id with "!" and
// ":" goes in unencoded. For example, roomPath("!r:x", {"event", "*"}) makes seven segments, the
// last being "*".
std::vector<std::string> roomPath(const std::string& roomId, std::vector<std::string> rest) {
  std::vector<std::string> path = {"_matrix", "client", "v3", "rooms", roomId};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

// Keeps the order of the events, so comparing two results checks their order as well as their
// members.
std::vector<std::string> idsOf(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.eventId);
  return ids;
}

// The key must be there: reading a missing one from a const json is undefined. The result has the
// type of searchedUntil, so both compare directly.
matrix::Timestamp timeOf(const json& event) {
  return matrix::timestampFromMilliseconds(event["origin_server_ts"].get<std::int64_t>());
}

// The tests first fill the server's room with roomWith, then call synced, and only then use the
// Room. Messages sent before the sync reach the client's store through it, so a test can tell
// stored events from those left on the server. The two request counters then show which side
// answered a lookup.
class RoomEventLookupTest : public StatefulClientTest {
 protected:
  // Alice's room on the server with these messages after its creation.
  FakeRoom roomWith(const std::vector<std::string>& bodies) {
    auto room = hs.createRoom(alice);
    // The ids are collected in sending order, so sent[i] belongs to bodies[i] as long as a test
    // calls this once.
    for (const auto& body : bodies)
      sent.push_back(hs.sendEvent(room, alice, "m.room.message", textMessage(body)));
    return room;
  }
  // The client's copy of the room after a sync.
  std::shared_ptr<Room> synced(const FakeRoom& room) {
    sync();
    // The client learns of the room through the sync, so the lookup has to come after it. The
    // check below is an EXPECT because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns one.
    auto found = client.getRoomById(room.id);
    EXPECT_TRUE(found);
    return found;
  }
  std::size_t eventRequests(const FakeRoom& room) {
    // The "*" matches whatever event id was asked for, so this counts lookups of every event in
    // the room.
    return requestCount("GET", roomPath(room.id, {"event", "*"}));
  }
  std::size_t messagesRequests(const FakeRoom& room) {
    return requestCount("GET", roomPath(room.id, {"messages"}));
  }
  // Ids the server gave to the messages, oldest first: front() is the first message and back() the
  // latest.
  std::vector<std::string> sent;
};

TEST_F(RoomEventLookupTest, GetEventByIdReadsTheStoreFirstAndDoesNotStoreWhatItFetches) {
  std::vector<std::string> bodies;
  // Twelve messages are more than the ten events the first sync brings, which leaves the room's
  // creation on the server alone.
  for (int i = 0; i < 12; ++i) bodies.push_back("cup " + std::to_string(i));
  const auto tea = roomWith(bodies);
  const auto room = synced(tea);
  const auto createId = hs.timeline(tea).front()["event_id"].get<std::string>();

  const auto stored = runUntilComplete(room->getEventById(sent.back()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text(), "cup 11");
  // The latest message came with the sync, so the store answers and no request may have gone out.
  EXPECT_EQ(eventRequests(tea), 0u);

  // Asks the storage itself, as the room's own lookup would go on to the server. Without this
  // precondition the fetch below might be a plain store hit.
  ASSERT_FALSE(runUntilComplete(account.storage().getEventById(createId, room)))
      << "the first sync's timeline starts after the creation";
  const auto fetched = runUntilComplete(room->getEventById(createId));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->type, "m.room.create");
  EXPECT_EQ(fetched->roomId, tea.id);
  // The fetched event is tied to the very Room object that was asked, not just to its id.
  EXPECT_EQ(fetched->room(), room);
  EXPECT_EQ(fetched->status, matrix::EventStatus::synced);
  EXPECT_EQ(eventRequests(tea), 1u);
  // The same storage lookup as before the fetch, so a hit here could come only from getEventById
  // having stored the server's answer.
  EXPECT_FALSE(runUntilComplete(account.storage().getEventById(createId, room)));
}

TEST_F(RoomEventLookupTest, GetEventByIdTurnsOnlyNotFoundIntoNothing) {
  const auto tea = roomWith({"hi"});
  const auto room = synced(tea);
  // The server never issued this id and answers that it was not found, which the room turns into
  // an empty optional.
  EXPECT_EQ(runUntilComplete(room->getEventById("$unknown")), std::nullopt);

  // Only this one path gets a scripted refusal. It has a proper Matrix error body, so its errcode
  // must reach the caller unchanged.
  hs.scripted()
      .onSegments("GET", roomPath(tea.id, {"event", "$hidden"}))
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Not allowed"}});
  try {
    runUntilComplete(room->getEventById("$hidden"));
    // Needed because a call that returned normally would skip the catch block and let the test
    // pass.
    ADD_FAILURE() << "a refusal is passed on";
  } catch (const MatrixException& e) {
    EXPECT_EQ(e.errcode(), "M_FORBIDDEN");
  }
}

TEST_F(RoomEventLookupTest, ContextIsTheServersWindowNewestFirst) {
  // Every earlier event of the room fits into the window before the target.
  const auto tea = roomWith({"target", "after 1", "after 2"});
  const auto room = synced(tea);
  // The target is the oldest of the three messages, so with the newest first it has the two later
  // ones before it, at index 2.
  const auto& target = sent.front();

  const auto chunk = runUntilComplete(room->getEventContext(target));
  std::vector<std::string> newestFirst;
  // The server's timeline runs oldest first. Inserting each id at the front turns creation, ...,
  // target, after 1, after 2 into after 2, after 1, target, ..., creation.
  for (const auto& event : hs.timeline(tea))
    newestFirst.insert(newestFirst.begin(), event["event_id"].get<std::string>());
  EXPECT_EQ(idsOf(chunk.events), newestFirst);
  ASSERT_GE(chunk.events.size(), 3u);
  EXPECT_EQ(chunk.events[2].eventId, target);
  EXPECT_EQ(chunk.events[0].room(), room);
  EXPECT_FALSE(chunk.prevBatch.empty());
  EXPECT_FALSE(chunk.nextBatch.empty());
  // Has to be read before the next lookup, whose request would then be the last one.
  EXPECT_EQ(hs.scripted().lastRequest().query("limit"), "30");

  // Unlike getEventById, which gives nothing for an unknown id, the context lookup throws.
  EXPECT_THROW(runUntilComplete(room->getEventContext("$unknown")), MatrixException);
}

TEST_F(RoomEventLookupTest, ContextAnswersAreReadInTheirParts) {
  const auto event = [](const std::string& id) {
    return json{{"type", "m.room.message"},
                {"event_id", id},
                {"sender", "@bob:localhost"},
                {"origin_server_ts", 1},
                {"content", textMessage(id)}};
  };
  // The answer lists events_after oldest first and events_before newest first. Only the former is
  // turned round to get one list from newest to oldest: a1, a2 becomes a2, a1, then come e and b1,
  // b2, b3. The start token becomes prevBatch and the end token nextBatch. Parts missing from the
  // answer leave no events and empty tokens, without an error.
  const struct {
    const char* name;
    json answer;
    std::vector<std::string> ids;
    std::string prevBatch;
    std::string nextBatch;
  } cases[] = {
      {"two after, three before",
       {{"start", "t0"},
        {"end", "t9"},
        {"events_before", {event("$b1"), event("$b2"), event("$b3")}},
        {"event", event("$e")},
        {"events_after", {event("$a1"), event("$a2")}},
        {"state", json::array()}},
       {"$a2", "$a1", "$e", "$b1", "$b2", "$b3"},
       "t0",
       "t9"},
      {"the event alone", {{"event", event("$e")}}, {"$e"}, "", ""},
      {"nothing", json::object(), {}, "", ""},
  };
  // This room is made by hand and never synced. The scripted path is built from its id, so the
  // request and the script agree.
  const auto room = std::make_shared<Room>("!r:localhost", client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hs.scripted().onSegments("GET", roomPath(room->id, {"context", "$e"})).reply(200, c.answer);
    const auto chunk = runUntilComplete(room->getEventContext("$e"));
    EXPECT_EQ(idsOf(chunk.events), c.ids);
    EXPECT_EQ(chunk.prevBatch, c.prevBatch);
    EXPECT_EQ(chunk.nextBatch, c.nextBatch);
  }
}

TEST_F(RoomEventLookupTest, FirstSearchOfAWhollyStoredHistoryAsksNoServer) {
  const auto tea = roomWith({"Hello world", "bye", "spilled"});
  hs.redact(tea, alice, sent.back());
  // With more than ten events the creation would stay out of the store, and the search would have
  // to ask the server.
  ASSERT_LE(hs.timeline(tea).size(), 10u) << "the first sync holds the whole history";
  const auto room = synced(tea);
  const auto create = hs.timeline(tea).front();

  auto found = runUntilComplete(room->searchEvents(std::nullopt, {.searchTerm = "HELLO"}));
  // "HELLO" finds "Hello world": the term is matched regardless of case and as a part of the body.
  EXPECT_EQ(idsOf(found.events), std::vector<std::string>{sent[0]});
  // No token means there is nothing left to search, as the store reached back to the creation.
  EXPECT_EQ(found.nextBatch, std::nullopt);
  // This is the time of the oldest event looked at, not of the oldest match: only a later message
  // matched here.
  EXPECT_EQ(found.searchedUntil, timeOf(create));

  // A redacted message's body is "Redacted".
  found = runUntilComplete(room->searchEvents(std::nullopt, {.searchTerm = "redacted"}));
  EXPECT_EQ(idsOf(found.events), std::vector<std::string>{sent[2]});

  // The predicate wins over the term.
  found = runUntilComplete(room->searchEvents(
      std::nullopt, {.searchTerm = "hello", .searchFunc = [](const Event& event) {
                       return event.type == "m.room.create";
                     }}));
  // The term "hello" alone would have given sent[0]. The creation has no message body to match, so
  // the predicate alone decided, and it was shown events other than messages too.
  EXPECT_EQ(idsOf(found.events), std::vector<std::string>{create["event_id"].get<std::string>()});

  // Checked after all three searches, so it covers each of them.
  EXPECT_EQ(messagesRequests(tea), 0u);
  // With neither term nor predicate the call itself throws, before there is a future to wait for,
  // hence no runUntilComplete.
  EXPECT_THROW((void)room->searchEvents(std::nullopt, {}), std::invalid_argument);
}

TEST_F(RoomEventLookupTest, FirstSearchReadsTheStoreInPagesThenTheServerFromPrevBatch) {
  std::vector<std::string> bodies;
  // The first sync stores the last ten of these, cup 4 to cup 13. Cup 0 to cup 3 are left for the
  // server's answer.
  for (int i = 0; i < 14; ++i) bodies.push_back("cup " + std::to_string(i));
  const auto tea = roomWith(bodies);
  const auto room = synced(tea);
  // Taken before the made-up sync below, whose timeline names no prev_batch, so that the request
  // can be compared with the token of the real sync.
  const auto prevBatch = room->prev_batch;
  ASSERT_TRUE(prevBatch);

  // 1490 more stored events make 1500, none of them the creation.
  json local = json::array();
  std::vector<std::string> expected;
  // The capital "Cup" must still match the term "cup". Each id goes to the front of the expected
  // list, which therefore starts with $local1489 and ends with $local0.
  for (int i = 0; i < 1490; ++i) {
    const auto id = "$local" + std::to_string(i);
    local.push_back({{"type", "m.room.message"},
                     {"event_id", id},
                     {"sender", alice.id},
                     {"origin_server_ts", 1},
                     {"content", textMessage("Cup " + std::to_string(i))}});
    expected.insert(expected.begin(), id);
  }
  // Feeds the events through the client's sync handling without telling the server about them, so
  // they can turn up in the result only from the store.
  runUntilComplete(room->_handleFakeSync(matrix::record::read<matrix::SyncUpdate>(
      json{{"next_batch", ""},
           {"rooms", {{"join", {{tea.id, {{"timeline", {{"events", local}}}}}}}}}})));
  ASSERT_EQ(runUntilComplete(account.storage().getEventIdList(room)).size(), 1500u);
  // The 14 real messages arrived before the local ones and follow them, newest first, which makes
  // 1504 results. The order goes by arrival: the local events' origin_server_ts of 1 doesn't move
  // them to the end.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) expected.push_back(*it);

  const auto found = runUntilComplete(room->searchEvents(std::nullopt, {.searchTerm = "cup"}));
  EXPECT_EQ(idsOf(found.events), expected);
  EXPECT_EQ(found.nextBatch, std::nullopt) << "the server's answer reached the room's beginning";
  EXPECT_EQ(found.searchedUntil, timeOf(hs.timeline(tea).front()));

  // One request is enough for everything the store lacks, and it makes lastRequest below the one
  // to look at.
  ASSERT_EQ(messagesRequests(tea), 1u);
  const auto& request = hs.scripted().lastRequest();
  EXPECT_EQ(request.query("from"), prevBatch);
  EXPECT_EQ(request.query("dir"), "b");
  EXPECT_EQ(request.query("limit"), "1000");
  // Without a filter, value_or gives "null", which parses and fails the comparison instead of
  // throwing on an empty optional.
  EXPECT_EQ(json::parse(request.query("filter").value_or("null")),
            json({{"types", {"m.room.message", "m.room.encrypted"}}}));
}

TEST_F(RoomEventLookupTest, ContinuedSearchAsksOnlyTheServerAndLeavesEncryptedEventsOut) {
  // This stored message matches the term too. Its absence from the result shows that a search
  // given a token passes the store by.
  const auto tea = roomWith({"cup stored"});
  const auto room = synced(tea);
  const auto event = [](const std::string& id, const std::string& type, std::int64_t ts) {
    return json{{"type", type},
                {"event_id", id},
                {"sender", "@bob:localhost"},
                {"origin_server_ts", ts},
                {"content", textMessage("cup")}};
  };
  // The encrypted event carries the body "cup" in the clear, so nothing but its type can keep it
  // out of the matches.
  hs.scripted()
      .onSegments("GET", roomPath(tea.id, {"messages"}))
      .reply(200, {{"start", "t5"},
                   {"end", "t2"},
                   {"chunk",
                    {event("$new", "m.room.message", 30), event("$old", "m.room.message", 20),
                     event("$secret", "m.room.encrypted", 10)}}});

  const auto found = runUntilComplete(room->searchEvents("t5", {.searchTerm = "cup"}));
  EXPECT_EQ(idsOf(found.events), (std::vector<std::string>{"$new", "$old"}));
  // The answer's end token is handed back, for the caller to continue with in the next search.
  EXPECT_EQ(found.nextBatch, "t2");
  // The time of $secret: an event that is left out of the matches still counts as searched.
  EXPECT_EQ(found.searchedUntil, matrix::timestampFromMilliseconds(10));
  EXPECT_EQ(hs.scripted().lastRequest().query("from"), "t5");
}

}  // namespace
}  // namespace tandrel::testing
