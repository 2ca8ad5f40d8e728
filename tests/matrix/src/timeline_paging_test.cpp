// Timeline paging against the StatefulHomeserver: the store first, then the
// server's /messages with its real tokens; fragments and left rooms paged in
// memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using matrix::Direction;
using matrix::Event;
using matrix::EventStatus;
using matrix::Room;
using matrix::Timeline;
using nlohmann::json;
using Ids = std::vector<std::string>;

// Pages timelines through the local store, the server's /messages and fragments held in memory,
// and checks the resulting window, store and request count. `fillRoom` first decides how much the
// server has and how much of it is stored, then `open` attaches a StepLog to a new window. Window,
// store and `serverIds` all list the newest event first, so they can be compared directly. Tests
// about overlapping steps keep a PendingReply and answer it later, which fixes the order in which
// the sync and the page arrive.
Ids idsOf(const std::vector<Event>& events) {
  Ids ids;
  for (const auto& event : events) ids.push_back(event.eventId);
  return ids;
}

// Counts what a timeline told its owner during one step.
struct StepLog {
  std::size_t updates = 0;
  std::vector<std::size_t> inserts;

  // The lambdas hold `this`, so the log has to stay at its address for as long as the timeline may
  // call back.
  Timeline::Callbacks callbacks() {
    return {.onUpdate = [this] { ++updates; },
            .onInsert = [this](std::size_t i) { inserts.push_back(i); },
            .onChange = {},
            .onRemove = {}};
  }
  // Assigning over the object keeps its address, so callbacks already handed out go on counting
  // into it.
  void clear() { *this = {}; }
};

class TimelinePagingTest : public StatefulRoomClientTest {
 protected:
  // The server's room holds its creation and `messages` messages; the store
  // the newest `stored` events.
  void fillRoom(int messages, std::int64_t stored) {
    start();
    for (int i = 0; i < messages; ++i) {
      hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("message " + std::to_string(i)));
    }
    // More than the sync shows: a limited answer with the newest ten.
    runUntilComplete(client->oneShotSync());
    // The limited sync leaves this token, and the history request below cannot run without one.
    ASSERT_TRUE(room->prev_batch);
    // Only the difference is requested. With ten events from the sync, fillRoom(300, 250) asks for
    // 240 more, while fillRoom(40, 10) sends no history request.
    const auto alreadyStored = static_cast<std::int64_t>(storedIds().size());
    if (stored > alreadyStored) {
      runUntilComplete(room->requestHistory({.historyCount = stored - alreadyStored,
                                             .direction = Direction::b,
                                             .filter = std::nullopt,
                                             .onHistoryReceived = {}}));
    }
    // A fatal failure here ends only this helper, not the test that called it.
    ASSERT_EQ(storedIds().size(), static_cast<std::size_t>(stored));
  }

  std::shared_ptr<Timeline> open(StepLog& log,
                                 std::optional<std::string> eventContextId = std::nullopt) {
    return runUntilComplete(
        room->getTimeline({.eventContextId = eventContextId, .callbacks = log.callbacks()}));
  }
  Ids storedIds() { return runUntilComplete(client->roomStorage().getEventIdList(room)); }
  // The server's events of the room, newest first.
  Ids serverIds() {
    Ids ids;
    for (const auto& event : hs.timeline(fakeRoom)) ids.push_back(event["event_id"]);
    // The server's list runs from oldest to newest, so it is turned round to match the order of
    // window and store.
    std::reverse(ids.begin(), ids.end());
    return ids;
  }
  std::string messagesPath() const {
    return "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/messages";
  }
  std::vector<RecordedRequest> messagesRequests() {
    std::vector<RecordedRequest> found;
    for (const auto& request : hs.scripted().requests()) {
      const auto segments = request.pathSegments();
      // _matrix, client, v3, rooms, room id and messages make six segments. The id is compared in
      // its plain form here, whereas `messagesPath` escapes it.
      if (segments.size() == 6 && segments[4] == fakeRoom.id && segments[5] == "messages") {
        found.push_back(request);
      }
    }
    return found;
  }
  void failSend(const std::string& txid) {
    // The failure is tied to the path with this transaction id, so other sends are not hit. The
    // echo that stays behind carries the transaction id as its event id.
    hs.failNext("PUT", sendPath(txid), StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
    Room::SendEventOptions sendOptions;
    sendOptions.txid = txid;
    EXPECT_FALSE(runUntilComplete(room->sendEvent(textMessage(txid), sendOptions)));
    // Lets queued updates run, so the failed echo is settled before a test opens its window.
    pumpEventQueue();
  }
};

TEST_F(TimelinePagingTest, PagesTheStoreThenTheServerToTheRoomsCreation) {
  fillRoom(300, 250);
  StepLog log;
  auto timeline = open(log);
  EXPECT_EQ(timeline->events().size(), 30u);
  EXPECT_TRUE(timeline->canRequestHistory());

  // The window opens with 30 events, and 30 + 100 + 100 + 20 makes the 250 stored ones. The last
  // step is short because the store ends there.
  for (const std::size_t step : {100u, 100u, 20u}) {
    log.clear();
    const auto before = timeline->events().size();
    runUntilComplete(timeline->requestHistory());
    ASSERT_EQ(timeline->events().size(), before + step);
    EXPECT_EQ(log.updates, 2u);
    ASSERT_EQ(log.inserts.size(), step);
    // Older events are appended at the end of the window, so the first step reports the indices 30
    // to 129 in rising order.
    EXPECT_EQ(log.inserts.front(), before);
    EXPECT_EQ(log.inserts.back(), before + step - 1);
    // Reading the last 20 stored events does not yet set the flag. It is the next step, which
    // finds the store empty, that sets it and turns to the server.
    EXPECT_FALSE(timeline->storeExhausted);
  }
  // The stored steps ask the server nothing; one request filled the store.
  EXPECT_EQ(messagesRequests().size(), 1u);
  const auto requestsBefore = messagesRequests().size();

  // The server's last page has no "end": it is stored and shown all the same.
  log.clear();
  runUntilComplete(timeline->requestHistory());
  EXPECT_TRUE(timeline->storeExhausted);
  ASSERT_EQ(messagesRequests().size(), requestsBefore + 1);
  const auto request = messagesRequests().back();
  EXPECT_EQ(request.query("limit"), "100");
  EXPECT_EQ(request.query("dir"), "b");
  // The filter travels as JSON text inside the query, so it is parsed before the comparison.
  EXPECT_EQ(json::parse(*request.query("filter")), (json{{"lazy_load_members", true}}));
  EXPECT_EQ(log.updates, 2u);
  EXPECT_EQ(idsOf(timeline->events()), serverIds());
  EXPECT_EQ(storedIds(), serverIds());
  // With the token gone there is nothing left to ask for: `canRequestHistory` turns false and a
  // direct request on the room throws.
  EXPECT_FALSE(room->prev_batch);
  EXPECT_EQ(timeline->events().back().type, "m.room.create");
  EXPECT_FALSE(timeline->canRequestHistory());
  try {
    runUntilComplete(room->requestHistory());
    // Reached only if nothing was thrown. A try block is used because the message text is checked
    // too, not just the type.
    ADD_FAILURE() << "history without a token";
  } catch (const matrix::BareTextError& e) {
    EXPECT_STREQ(e.what(), "Tried to request history without a prev_batch token");
  }

  // A second timeline reads the whole history from the store.
  StepLog again;
  auto second = open(again);
  while (!second->storeExhausted) runUntilComplete(second->requestHistory());
  EXPECT_EQ(idsOf(second->events()), serverIds());
  // The count has not moved since the last server page: reaching the end of the store sends no
  // request once the room has no token.
  EXPECT_EQ(messagesRequests().size(), requestsBefore + 1);
}

TEST_F(TimelinePagingTest, EchoesInTheWindowDoNotShiftTheStoredPages) {
  fillRoom(80, 60);
  failSend("failed");
  StepLog log;
  auto timeline = open(log);
  ASSERT_EQ(timeline->events().front().eventId, "failed");
  // 30 stored events and the failed echo, which is not part of the stored id list.
  ASSERT_EQ(timeline->events().size(), 31u);

  // The next stored page has to start at 30, not at the window's size of 31. Counting the echo
  // would skip the stored event at index 30.
  runUntilComplete(timeline->requestHistory());
  Ids expected = {"failed"};
  const auto stored = storedIds();
  expected.insert(expected.end(), stored.begin(), stored.end());
  EXPECT_EQ(idsOf(timeline->events()), expected);
}

TEST_F(TimelinePagingTest, TheSendersOfAStoredPageComeFromTheStore) {
  start();
  const auto bob = hs.addUser("@bob:localhost", "builder");
  hs.invite(fakeRoom, alice, bob);
  hs.join(fakeRoom, bob);
  for (int i = 0; i < 20; ++i) hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage("old"));
  // Alice's 40 newer messages fill the opening window of 30, so opening it gives no reason to load
  // Bob. His messages come only with the next page.
  for (int i = 0; i < 40; ++i) hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("new"));
  runUntilComplete(client->oneShotSync());
  // 100 is more than the room holds, so the whole history gets stored and the token disappears.
  // The page under test can then come only from the store.
  runUntilComplete(room->requestHistory({.historyCount = 100,
                                         .direction = Direction::b,
                                         .filter = std::nullopt,
                                         .onHistoryReceived = {}}));
  ASSERT_FALSE(room->prev_batch);
  // Bob's member event is stored but not held, as after a restart.
  room->updateInfo([&](matrix::RoomInfo& info) { info.states["m.room.member"].erase(bob.id); });
  StepLog log;
  auto timeline = open(log);
  // Bob must still be missing after opening, otherwise the check at the end would prove nothing
  // about paging.
  ASSERT_FALSE(room->getState("m.room.member", bob.id));

  runUntilComplete(timeline->requestHistory());
  EXPECT_TRUE(room->getState("m.room.member", bob.id));
}

TEST_F(TimelinePagingTest, AServerStepRunsOnceAtATimeAndAFailedOneLeavesNoGuardBehind) {
  fillRoom(300, 250);
  StepLog log;
  auto timeline = open(log);
  while (timeline->events().size() < 250) runUntilComplete(timeline->requestHistory());
  const auto requestsBefore = messagesRequests().size();

  // A failed server step is passed on and leaves the way free.
  hs.failNext("GET", messagesPath(), StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
  log.clear();
  EXPECT_THROW(runUntilComplete(timeline->requestHistory()), matrix::MatrixException);
  // Either flag left set would block later work: the running flag turns further history calls
  // away, as the second half of this test shows.
  EXPECT_FALSE(timeline->historyRequestRunning);
  EXPECT_FALSE(timeline->holdUpdates);
  // A failed step tells its owner as often as a successful one does.
  EXPECT_EQ(log.updates, 2u);

  // A second call while the server step waits for its answer does nothing.
  log.clear();
  auto first = timeline->requestHistory();
  // The first step must really be waiting for its answer, or the second call would not overlap
  // with it.
  ASSERT_FALSE(first.isDone());
  auto second = timeline->requestHistory();
  runUntilComplete(first);
  runUntilComplete(second);
  // One request for the failed step and one for the successful step; the overlapping call added
  // none.
  EXPECT_EQ(messagesRequests().size(), requestsBefore + 2);
  EXPECT_EQ(log.updates, 2u);
  EXPECT_EQ(idsOf(timeline->events()), serverIds());
}

TEST_F(TimelinePagingTest, AFragmentPagesInMemoryAndJoinsTheLiveEndWithItsEchoes) {
  fillRoom(100, 100);
  failSend("failed");
  const auto all = serverIds();
  // Index 50 lies well outside the newest 30 events a live window opens with, so the timeline
  // comes up as a fragment around that event.
  const auto middle = all[50];
  StepLog log;
  auto fragment = open(log, middle);
  ASSERT_TRUE(fragment->isFragment);
  EXPECT_FALSE(fragment->acceptsLiveEvents);
  EXPECT_TRUE(fragment->storeExhausted);
  const auto storedBefore = storedIds();

  // Backwards steps are held; forwards ones fail once, then reach the end.
  std::vector<PendingReply> held;
  int forward = 0;
  hs.on("GET", messagesPath())
      .replyLater([&](const RecordedRequest& request, PendingReply reply) {
        if (request.query("dir") == "b") {
          // Keeping the reply leaves the backward request open for as long as the test needs it.
          held.push_back(reply);
        } else if (++forward == 1) {
          reply.send(StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
        } else {
          // An empty chunk whose end equals its start: no newer event exists, and the fragment
          // takes this as the live end.
          reply.send(Answer::json(200, {{"chunk", json::array()}, {"start", "s9"}, {"end", "s9"}}));
        }
      });
  auto backwards = fragment->requestHistory();
  // The request has to have arrived before the forward steps start, so that both directions are
  // truly under way together.
  runUntil([&] { return held.size() == 1; });
  EXPECT_THROW(runUntilComplete(fragment->requestFuture()), matrix::MatrixException);
  EXPECT_FALSE(fragment->futureRequestRunning);
  runUntilComplete(fragment->requestFuture());
  // The forward step left the backward guard alone: no second backward step.
  EXPECT_TRUE(fragment->historyRequestRunning);
  // Returns without a request because the backward guard is still set. Had the forward step
  // cleared it, a second reply would be held.
  runUntilComplete(fragment->requestHistory());
  pumpEventQueue();
  EXPECT_EQ(held.size(), 1u);

  EXPECT_TRUE(fragment->acceptsLiveEvents);
  // On joining the live end the fragment also takes in the unsent echoes, which belong in front of
  // the newest server event.
  EXPECT_EQ(fragment->events().front().eventId, "failed");
  // This answer has no "end", which is what empties the fragment's backward token.
  held[0].send(Answer::json(200, {{"chunk", json::array()}, {"start", "s1"}}));
  runUntilComplete(backwards);
  EXPECT_FALSE(fragment->historyRequestRunning);
  // Nothing of it was stored.
  EXPECT_EQ(storedIds(), storedBefore);
  // Without a token there is nothing older to ask for.
  EXPECT_EQ(fragment->chunk.prevBatch, "");
  EXPECT_EQ(runUntilComplete(fragment->getRoomEvents(Direction::b)), 0u);
  EXPECT_EQ(held.size(), 1u);
}

TEST_F(TimelinePagingTest, AFragmentThatReachesTheLiveEndHoldsWhatSyncedMeanwhileOnceInOrder) {
  fillRoom(40, 10);
  StepLog log;
  // Older than the stored newest ten, with the live end in its context.
  auto fragment = open(log, serverIds()[12]);
  ASSERT_TRUE(fragment->isFragment);
  // Holding the newest events is not enough. The fragment goes live only after a forward step has
  // confirmed the end.
  ASSERT_FALSE(fragment->acceptsLiveEvents);

  std::optional<PendingReply> held;
  hs.on("GET", messagesPath()).replyLater([&](const RecordedRequest&, PendingReply reply) {
    held = reply;
  });
  auto forward = fragment->requestFuture();
  runUntil([&] { return held.has_value(); });
  // Two messages sync while the step is out; the server's page has the first.
  const auto first = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("live 1"));
  const auto second = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("live 2"));
  runUntilComplete(client->oneShotSync());
  pumpEventQueue();
  // "live 1" now arrives both by sync and by this page, "live 2" by sync alone. The fragment has
  // to merge them: the first must not appear twice and the second must not be lost.
  held->send(Answer::json(
      200, {{"chunk", json::array({hs.event(first)})}, {"start", "s9"}, {"end", "s9"}}));
  runUntilComplete(forward);

  EXPECT_TRUE(fragment->acceptsLiveEvents);
  const auto& events = fragment->events();
  ASSERT_GE(events.size(), 2u);
  // Newest first, so "live 2" stands before "live 1" although the page with "live 1" was answered
  // last.
  EXPECT_EQ(events[0].eventId, second);
  EXPECT_EQ(events[1].eventId, first);
  for (const auto& id : {first, second}) {
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const auto& event) { return event.eventId == id; }),
              1)
        << id;
  }
}

TEST_F(TimelinePagingTest, AHistoryPageThatALimitedSyncOvertookIsDropped) {
  fillRoom(20, 10);
  const auto gapBefore = *room->prev_batch;
  std::optional<PendingReply> held;
  hs.on("GET", messagesPath()).replyLater([&](const RecordedRequest&, PendingReply reply) {
    held = reply;
  });
  auto paging = room->requestHistory();
  runUntil([&] { return held.has_value(); });
  // Twelve messages exceed the ten a sync shows, so the answer is limited and the room's token
  // moves to a newer gap.
  for (int i = 0; i < 12; ++i) {
    hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("new " + std::to_string(i)));
  }
  runUntilComplete(client->oneShotSync());
  ASSERT_TRUE(room->prev_batch);
  const auto gapAfter = *room->prev_batch;
  // With equal tokens the test could not tell a dropped page from an applied one.
  ASSERT_NE(gapAfter, gapBefore);
  const auto storedAfterSync = storedIds();

  const json stale = {{"type", "m.room.message"},
                      {"event_id", "$stale"},
                      {"sender", alice.id},
                      {"origin_server_ts", 1},
                      {"content", textMessage("stale")}};
  // This page answers the request made from the old token. Applying it would replace `gapAfter`
  // with "old-token", and the events between the two gaps could no longer be reached.
  held->send(Answer::json(
      200, {{"chunk", json::array({stale})}, {"start", gapBefore}, {"end", "old-token"}}));
  runUntilComplete(paging);
  EXPECT_EQ(room->prev_batch, gapAfter);
  EXPECT_EQ(storedIds(), storedAfterSync);
  EXPECT_FALSE(storedEvent("$stale"));
}

TEST_F(TimelinePagingTest, OpeningAtAStoredEventKeepsTheLiveWindow) {
  fillRoom(40, 20);
  // Index 5 lies among the 20 stored events, all of which fit into the opening window, so no
  // fragment is needed.
  const auto recent = storedIds()[5];
  StepLog log;
  auto timeline = open(log, recent);
  EXPECT_FALSE(timeline->isFragment);
  EXPECT_TRUE(timeline->acceptsLiveEvents);
  EXPECT_EQ(idsOf(timeline->events()), storedIds());

  // More history is worth asking for while the store or the server has some;
  // an invited room has none to show.
  EXPECT_TRUE(timeline->canRequestHistory());
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = matrix::Membership::invite; });
  EXPECT_FALSE(timeline->canRequestHistory());
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = matrix::Membership::join; });
  timeline->storeExhausted = true;
  // The store has run dry, but the room still has a token for the server, and one of the two is
  // enough.
  EXPECT_TRUE(timeline->canRequestHistory());
  room->updateInfo([&](matrix::RoomInfo& info) { info.prevBatch.reset(); });
  EXPECT_FALSE(timeline->canRequestHistory());
  timeline->chunk.events.clear();
  // An empty window may be asked for history even with the store exhausted and no token left.
  EXPECT_TRUE(timeline->canRequestHistory());
}

TEST_F(TimelinePagingTest, ALeftRoomThatIsNotKeptPagesWithTheWindowsOwnTokens) {
  fillRoom(40, 10);
  hs.leave(fakeRoom, alice);
  // Without include_leave the left room and its stored events go.
  runUntilComplete(client->oneShotSync());
  // The client no longer knows the room, so paging can rely only on the tokens inside the archived
  // timeline.
  ASSERT_FALSE(client->getRoomById(fakeRoom.id));
  const auto archive = runUntilComplete(client->loadArchiveWithTimeline());
  ASSERT_EQ(archive.size(), 1u);
  StepLog log;
  const auto timeline = archive[0].timeline;
  // The archive hands out a timeline that already exists, so the log is attached afterwards and
  // sees only what comes from paging.
  timeline->callbacks = log.callbacks();
  const auto shown = timeline->events().size();
  ASSERT_GT(shown, 0u);
  const auto requestsBefore = messagesRequests().size();

  // The limit of five requests and the break on a step without new events keep the test from
  // looping on if the token never runs out.
  while (timeline->canRequestHistory() && messagesRequests().size() < requestsBefore + 5) {
    const auto before = timeline->events().size();
    runUntilComplete(timeline->requestHistory());
    if (timeline->events().size() == before) break;
  }
  // Everything up to the room's creation, once, and the next step asks for
  // nothing: the window has no token left.
  EXPECT_EQ(idsOf(timeline->events()), serverIds());
  EXPECT_EQ(timeline->events().back().type, "m.room.create");
  const auto requests = messagesRequests().size();
  EXPECT_EQ(runUntilComplete(timeline->getRoomEvents(Direction::b)), 0u);
  EXPECT_EQ(messagesRequests().size(), requests);
  // The pages were shown but not stored, as the room is no longer kept.
  EXPECT_TRUE(storedIds().empty());
}

}  // namespace
}  // namespace tandrel::testing
