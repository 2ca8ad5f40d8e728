// Timeline against the StatefulHomeserver: echoes and their server copies,
// live events, edits, reactions and redactions, cancelled sends, limited
// syncs and the relation fetch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/path_segment.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_relations.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Event;
using matrix::EventStatus;
using matrix::EventUpdateType;
using matrix::Room;
using matrix::Timeline;
using nlohmann::json;
using OptionalId = std::optional<std::string>;
using Ids = std::vector<std::string>;

// Feeds live timelines and checks which slot each event takes, its status, the relation index and
// the callbacks sent to the owner. Events arrive in three ways: the client sends them, the fake
// server holds them until `sync`, or a test hands them straight to `_handleEventUpdate`. `sync`
// also drains the event queue, so the window has caught up before anything is checked. Changes
// records the callbacks in order, and the window lists its newest event first. A lookup that finds
// nothing returns the window's size, so tests compare a slot with that size before using it.
json edit(const std::string& target, const std::string& body, bool withNewContent = true) {
  json content = {{"msgtype", "m.text"},
                  {"body", "* " + body},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}};
  // Without this key only the outer body is left to display, so edit(id, "plain", false) shows as
  // "* plain".
  if (withNewContent) content["m.new_content"] = textMessage(body);
  return content;
}

json reaction(const std::string& target, const std::string& key) {
  return {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}};
}

// What a timeline told its owner, in order: "update", "insert 2", "change 0",
// "remove 3".
struct Changes {
  std::vector<std::string> log;

  // The lambdas point at this object, so it has to outlive the timeline's use of them and must not
  // be moved.
  Timeline::Callbacks callbacks() {
    return {.onUpdate = [this] { log.push_back("update"); },
            .onInsert = [this](std::size_t i) { log.push_back("insert " + std::to_string(i)); },
            .onChange = [this](std::size_t i) { log.push_back("change " + std::to_string(i)); },
            .onRemove = [this](std::size_t i) { log.push_back("remove " + std::to_string(i)); }};
  }
  // The entries other than updates and changes.
  std::vector<std::string> positional() const {
    // Inserts and removes shift the slots behind them, while an update or change leaves positions
    // alone. Filtering lets a test state exactly how the window moved.
    std::vector<std::string> found;
    for (const auto& entry : log) {
      if (entry.starts_with("insert") || entry.starts_with("remove")) found.push_back(entry);
    }
    return found;
  }
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
  }
};

Ids idsOf(const std::vector<Event>& events, std::size_t count) {
  Ids ids;
  // The count is capped by the window's size, so a generous count such as 100 returns the whole
  // window.
  for (std::size_t i = 0; i < std::min(count, events.size()); ++i) ids.push_back(events[i].eventId);
  return ids;
}

class TimelineTest : public StatefulRoomClientTest {
 protected:
  void SetUp() override {
    // Set up before the client starts, so the relations path is answered from its first request
    // on.
    addRelationsEndpoint(hs);
    start();
    bob = hs.addUser("@bob:localhost", "builder");
    hs.invite(fakeRoom, alice, bob);
    hs.join(fakeRoom, bob);
    // Makes Bob's join known to the client before a test opens a timeline, so it does not turn up
    // among the recorded changes.
    sync(*client);
  }

  std::shared_ptr<Timeline> open(const std::shared_ptr<Room>& of, Changes& changes) {
    return runUntilComplete(of->getTimeline({.eventContextId = std::nullopt,
                                             .callbacks = changes.callbacks()}));
  }
  void sync(matrix::Client& of) {
    runUntilComplete(of.oneShotSync());
    pumpEventQueue();
  }
  // Returns the future without waiting, so a test can start several sends at once or look at the
  // window during one. The fixed transaction id lets `failNext` pick out this send by its path.
  async::Future<OptionalId> send(const std::string& body, const std::string& txid) {
    Room::SendEventOptions sendOptions;
    sendOptions.txid = txid;
    return room->sendEvent(textMessage(body), sendOptions);
  }
  Event eventWith(const std::string& id, EventStatus status,
                  std::optional<std::string> transactionId = std::nullopt) {
    Event::Fields fields{.status = status};
    // This is how a server copy names the echo it belongs to: the id is "$txn1" while the
    // transaction id is "txn1".
    if (transactionId) fields.unsignedData = json{{"transaction_id", *transactionId}};
    return Event(textMessage(id), "m.room.message", id, alice.id, clock.now(), room,
                 std::move(fields));
  }

  FakeUser bob;
  Changes changes;
};

TEST_F(TimelineTest, EchoesShowAtOnceAndTheServerCopiesTakeTheirSlots) {
  auto timeline = open(room, changes);
  const auto before = timeline->events().size();
  // Only the path of "t1" is limited, yet "t2" and "t3" have to wait behind it.
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(3s));
  auto first = send("one", "t1");
  auto second = send("two", "t2");
  auto third = send("three", "t3");

  // While the first waits out its rate limit, all three echoes are shown.
  untilLogged("Ratelimited while sending message", 1);
  ASSERT_EQ(timeline->events().size(), before + 3);
  // Each new echo goes in at the front, so the ids read in reverse order of sending.
  EXPECT_EQ(idsOf(timeline->events(), 3), (Ids{"t3", "t2", "t1"}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(timeline->events()[i].status, EventStatus::sending);
  EXPECT_EQ(storedSending().size(), 3u);

  // The clock is fake: the retry runs only once the test has moved time past the three seconds.
  clock.advance(3s);
  pumpEventQueue();
  const std::vector<OptionalId> ids = {runUntilComplete(first), runUntilComplete(second),
                                       runUntilComplete(third)};
  std::vector<std::string> bodies;
  for (const auto& request : sendRequests()) bodies.push_back(request.bodyJson()["body"]);
  // "one" appears twice, for the limited attempt and its retry. The others follow only after it
  // succeeded, so the sending order survives the delay.
  EXPECT_EQ(bodies, (Ids{"one", "one", "two", "three"}));
  pumpEventQueue();
  ASSERT_TRUE(ids[0] && ids[1] && ids[2]);
  // The slots now carry the server's event ids instead of the transaction ids, in unchanged order.
  EXPECT_EQ(idsOf(timeline->events(), 3), (Ids{*ids[2], *ids[1], *ids[0]}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(timeline->events()[i].status, EventStatus::sent);

  sync(*client);
  // The synced copies find the slots of the sent events, so the window does not grow.
  EXPECT_EQ(timeline->events().size(), before + 3);
  EXPECT_EQ(idsOf(timeline->events(), 3), (Ids{*ids[2], *ids[1], *ids[0]}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(timeline->events()[i].status, EventStatus::synced);
  }
  // Each echo took one slot; everything after changed it in place.
  EXPECT_EQ(changes.positional(), (Ids{"insert 0", "insert 0", "insert 0"}));
}

TEST_F(TimelineTest, AReplacedSlotNeverFallsBackInStatusButARunningSendMayFail) {
  struct Case {
    EventStatus held;
    EventStatus arriving;
    EventStatus shown;
  };
  // Status climbs from sending to sent to synced and does not go back down. An error replaces only
  // a running send, and a failed event may return to sending, as a retry needs.
  const Case cases[] = {
      {EventStatus::sending, EventStatus::sent, EventStatus::sent},
      {EventStatus::sent, EventStatus::synced, EventStatus::synced},
      {EventStatus::synced, EventStatus::sent, EventStatus::synced},
      {EventStatus::synced, EventStatus::error, EventStatus::synced},
      {EventStatus::sent, EventStatus::error, EventStatus::sent},
      {EventStatus::error, EventStatus::sending, EventStatus::sending},
      {EventStatus::sending, EventStatus::error, EventStatus::error},
  };
  auto timeline = open(room, changes);
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row keeps its events from landing in the slot of an earlier row.
    const auto txid = "txn" + std::to_string(++n);
    timeline->_handleEventUpdate(eventWith(txid, c.held), EventUpdateType::timeline);
    const auto size = timeline->events().size();
    // The server copy finds the echo by its transaction id.
    const auto serverId = "$" + txid;
    timeline->_handleEventUpdate(eventWith(serverId, c.arriving, txid), EventUpdateType::timeline);
    EXPECT_EQ(timeline->events().size(), size) << txid;
    const auto slot = timeline->_findEvent(serverId);
    // A failed lookup gives the window's size, which must not be used as an index in the next
    // check.
    ASSERT_LT(slot, timeline->events().size()) << txid;
    EXPECT_EQ(timeline->events()[slot].status, c.shown) << txid;
    // And the echo finds its server copy the other way round.
    timeline->_handleEventUpdate(eventWith(txid, c.held), EventUpdateType::timeline);
    EXPECT_EQ(timeline->events().size(), size) << txid;
  }
}

TEST_F(TimelineTest, LiveEventsArriveBelowFailedEchoes) {
  auto timeline = open(room, changes);
  for (const auto* txid : {"f1", "f2"}) {
    hs.failNext("PUT", sendPath(txid), StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
    EXPECT_FALSE(runUntilComplete(send(txid, txid)));
  }
  pumpEventQueue();
  // The second echo arrived while the first had already failed: below it.
  EXPECT_EQ(idsOf(timeline->events(), 2), (Ids{"f1", "f2"}));
  EXPECT_EQ(timeline->events()[1].status, EventStatus::error);
  changes.log.clear();

  const auto live = hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage("hi"));
  sync(*client);
  EXPECT_EQ(idsOf(timeline->events(), 3), (Ids{"f1", "f2", live}));
  // Two failed echoes occupy the slots 0 and 1, so the live event goes in at 2.
  EXPECT_EQ(changes.positional(), (Ids{"insert 2"}));

  // A history event already in the window replaces its slot.
  changes.log.clear();
  timeline->_handleEventUpdate(timeline->events()[2], EventUpdateType::history);
  EXPECT_EQ(changes.positional(), Ids{});
  EXPECT_EQ(changes.count("change 2"), 1u);
}

TEST_F(TimelineTest, OnlyTheSendersOwnNewestEditIsShown) {
  auto timeline = open(room, changes);
  const auto original = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("first"));
  // The fake clock stands still: both edits carry the same millisecond.
  hs.sendEvent(fakeRoom, alice, "m.room.message", edit(original, "second"));
  // Equal timestamps cannot decide which edit is newer, so the one that arrived later has to win.
  hs.sendEvent(fakeRoom, alice, "m.room.message", edit(original, "third"));
  hs.sendEvent(fakeRoom, bob, "m.room.message", edit(original, "not yours"));
  sync(*client);

  const auto slot = timeline->_findEvent(original);
  ASSERT_LT(slot, timeline->events().size());
  const auto& event = timeline->events()[slot];
  // Bob's edit is counted in the index as well. The sender is checked only when the event to
  // display is chosen.
  EXPECT_EQ(event.aggregatedEvents(*timeline, "m.replace").size(), 3u);
  EXPECT_EQ(event.getDisplayEvent(*timeline).body(), "third");

  // An edit without new content shows its own.
  hs.sendEvent(fakeRoom, alice, "m.room.message", edit(original, "plain", false));
  sync(*client);
  EXPECT_EQ(timeline->events()[timeline->_findEvent(original)].getDisplayEvent(*timeline).body(),
            "* plain");
}

TEST_F(TimelineTest, ReactionsAndRedactionsChangeTheIndexAndTheWindow) {
  auto timeline = open(room, changes);
  const auto message = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("hello"));
  const auto fromBob = hs.sendEvent(fakeRoom, bob, "m.reaction", reaction(message, "👍"));
  hs.sendEvent(fakeRoom, alice, "m.reaction", reaction(message, "🎉"));
  sync(*client);
  // Searches anew on each call because inserts move the slots. The reference is good only until
  // the window changes.
  auto find = [&](const std::string& id) -> const Event& {
    return timeline->events()[timeline->_findEvent(id)];
  };
  // Both reactions point at the same message and are grouped under its id by relation type.
  EXPECT_EQ(find(message).aggregatedEvents(*timeline, "m.annotation").size(), 2u);

  // Taking back a reaction takes it out of the index.
  hs.redact(fakeRoom, bob, fromBob);
  sync(*client);
  const auto left = find(message).aggregatedEvents(*timeline, "m.annotation");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].content["m.relates_to"]["key"], "🎉");

  // A redacted message keeps its slot, changed.
  const auto size = timeline->events().size();
  changes.log.clear();
  hs.redact(fakeRoom, alice, message);
  sync(*client);
  // The redaction is an event of its own and takes one slot, while the redacted message keeps its
  // own.
  EXPECT_EQ(timeline->events().size(), size + 1);
  EXPECT_TRUE(find(message).redacted());
  EXPECT_EQ(changes.positional(), (Ids{"insert 0"}));
  // The redaction's insert at 0 pushed the message down by one, and the change is told with the
  // index that holds after that insert.
  EXPECT_EQ(changes.count("change " + std::to_string(timeline->_findEvent(message))), 1u);
  // Redacting the message also drops what was collected for it, here the reaction that was left.
  EXPECT_FALSE(find(message).hasAggregatedEvents(*timeline, "m.annotation"));
}

TEST_F(TimelineTest, ARedactionFromAMemberWithoutTheLevelTakesNothingAway) {
  const auto message = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("hello"));
  sync(*client);
  auto timeline = open(room, changes);
  const auto redaction = Event(json::object(), "m.room.redaction", "$redaction", bob.id,
                               clock.now(), room, Event::Fields{.redacts = message});
  // Handing the event in directly makes the timeline's own permission check decide, without the
  // server's part in it. Bob lacks the level to redact Alice's message.
  timeline->_handleEventUpdate(redaction, EventUpdateType::timeline);
  const auto& kept = timeline->events()[timeline->_findEvent(message)];
  EXPECT_FALSE(kept.redacted());
  EXPECT_EQ(kept.body(), "hello");
}

TEST_F(TimelineTest, ARedactionOfAnEventOutsideTheWindowIsOnlyInserted) {
  auto timeline = open(room, changes);
  // A copy, not a reference: the comparison below needs the window as it was before the insert.
  const auto before = timeline->events();
  const auto redaction = Event(json::object(), "m.room.redaction", "$redaction", bob.id,
                               clock.now(), room, Event::Fields{.redacts = "$elsewhere"});
  timeline->_handleEventUpdate(redaction, EventUpdateType::timeline);
  ASSERT_EQ(timeline->events().size(), before.size() + 1);
  EXPECT_EQ(timeline->events()[0].eventId, "$redaction");
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Everything moved down by exactly one. Comparing the JSON shows a change in content as well
    // as in order.
    EXPECT_EQ(timeline->events()[i + 1].toJson(), before[i].toJson());
  }
  EXPECT_EQ(changes.positional(), (Ids{"insert 0"}));
}

TEST_F(TimelineTest, ACancelledSendLeavesTheWindowAndTheIndex) {
  const auto message = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("hello"));
  sync(*client);
  auto timeline = open(room, changes);
  // The failure is set for the m.reaction path, since the event type is part of the send path.
  hs.failNext("PUT", sendPath("r1", "m.reaction"), StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
  Room::SendEventOptions reactionOptions;
  reactionOptions.type = "m.reaction";
  reactionOptions.txid = "r1";
  EXPECT_FALSE(runUntilComplete(room->sendEvent(reaction(message, "👍"), reactionOptions)));
  pumpEventQueue();
  const auto& target = timeline->events()[timeline->_findEvent(message)];
  // A reaction that failed to send still counts in the index until it is cancelled.
  ASSERT_EQ(target.aggregatedEvents(*timeline, "m.annotation").size(), 1u);

  changes.log.clear();
  // Copied, because cancelling removes the event from the window while the call is still using it.
  const auto echo = timeline->events()[timeline->_findEvent("r1")];
  // The slot has to be noted beforehand, as the event can no longer be looked up after the
  // removal.
  const auto slot = timeline->_findEvent("r1");
  runUntilComplete(echo.cancelSend());
  pumpEventQueue();
  EXPECT_EQ(timeline->_findEvent("r1"), timeline->events().size());
  EXPECT_EQ(changes.positional(), (Ids{"remove " + std::to_string(slot)}));
  // The message is looked up again here, since the removal may have shifted its slot and made the
  // earlier reference stale.
  EXPECT_TRUE(timeline->events()[timeline->_findEvent(message)]
                  .aggregatedEvents(*timeline, "m.annotation")
                  .empty());
}

TEST_F(TimelineTest, ALimitedSyncKeepsOnlyItsOwnEventsAndTellsWhatWentAway) {
  auto timeline = open(room, changes);
  const auto before = timeline->events().size();
  ASSERT_GT(before, 0u);
  Ids sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage(std::to_string(i))));
  }
  changes.log.clear();
  sync(*client);

  // The server shows the newest ten; the window holds exactly those.
  const Ids newest(sent.rbegin(), sent.rbegin() + 10);
  EXPECT_EQ(idsOf(timeline->events(), 100), newest);
  std::size_t removes = 0;
  for (const auto& entry : changes.log) removes += entry.starts_with("remove") ? 1 : 0;
  // Every event of the old window was told as removed, so an owner that mirrors the list ends up
  // with the same content.
  EXPECT_EQ(removes, before);
  // Every removal is told at an index that was valid at the time.
  std::size_t size = before;
  for (const auto& entry : changes.log) {
    if (entry.starts_with("insert")) ++size;
    if (!entry.starts_with("remove")) continue;
    // "remove " is seven characters long, so "remove 3" leaves "3" to be read as a number.
    EXPECT_LT(std::stoul(entry.substr(7)), size) << entry;
    --size;
  }
}

TEST_F(TimelineTest, ALimitedSyncKeepsTheUnsentEchoes) {
  auto timeline = open(room, changes);
  // Two kinds of unsent echo are set up: this one ends in error, while "waiting" is still being
  // sent when the limited sync arrives.
  hs.failNext("PUT", sendPath("failed"), StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
  EXPECT_EQ(runUntilComplete(send("failed", "failed")), std::nullopt);
  hs.failNext("PUT", sendPath("waiting"), StatefulHomeserver::rateLimited(5s));
  auto waiting = send("waiting", "waiting");
  untilLogged("Ratelimited while sending message", 1);
  for (int i = 0; i < 12; ++i) {
    hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage(std::to_string(i)));
  }
  sync(*client);

  const auto has = [&](const std::string& id) {
    return timeline->_findEvent(id) < timeline->events().size();
  };
  EXPECT_TRUE(has("failed"));
  EXPECT_TRUE(has("waiting"));
  // The ten newest messages from the sync and the two echoes.
  EXPECT_EQ(timeline->events().size(), 12u);
  clock.advance(5s);
  // The send that was under way during the limited sync still completes once its rate limit is
  // over.
  EXPECT_TRUE(runUntilComplete(waiting));
}

TEST_F(TimelineTest, ReferencesAreFetchedOncePerEventAndAgainAfterAFailure) {
  const auto poll = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("poll"));
  hs.sendEvent(fakeRoom, bob, "m.room.message",
               {{"body", "answer"},
                {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}});
  sync(*client);
  auto timeline = open(room, changes);
  // The synced answer may already be in the index. Emptying it leaves the fetch as the only source
  // for the check at the end.
  timeline->aggregations.clear();
  const auto relationsPath = "/_matrix/client/v1/rooms/" + matrix::pathSegment(fakeRoom.id) +
                             "/relations/" + matrix::pathSegment(poll) + "/m.reference";
  auto relationRequests = [&] {
    std::size_t count = 0;
    for (const auto& request : hs.scripted().requests()) {
      const auto segments = request.pathSegments();
      // The split path has eight segments: _matrix, client, v1, rooms, room id, relations, event
      // id and relation type.
      if (segments.size() == 8 && segments[5] == "relations" && segments[6] == poll) ++count;
    }
    return count;
  };

  hs.failNext("GET", relationsPath, StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
  // The error does not reach the caller; it shows only in the missing entry. An entry left behind
  // would make later calls believe the fetch was done.
  runUntilComplete(timeline->fetchAggregatedEvents(poll));
  EXPECT_EQ(relationRequests(), 1u);
  EXPECT_FALSE(timeline->aggregations.contains(poll));

  // The second call starts while the first is still open, and the third comes after both. Together
  // they may add only one request to the failed one, which makes two.
  auto first = timeline->fetchAggregatedEvents(poll);
  auto second = timeline->fetchAggregatedEvents(poll);
  runUntilComplete(first);
  runUntilComplete(second);
  runUntilComplete(timeline->fetchAggregatedEvents(poll));
  EXPECT_EQ(relationRequests(), 2u);
  const auto& target = timeline->events()[timeline->_findEvent(poll)];
  EXPECT_EQ(target.aggregatedEvents(*timeline, "m.reference").size(), 1u);
}

TEST_F(TimelineTest, EventsAreLookedUpInTheWindowThenTheCacheThenTheRoom) {
  const auto shown = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("shown"));
  sync(*client);
  auto timeline = open(room, changes);
  // Sent after the last sync: neither the window nor the store holds it.
  const auto unseen = hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage("unseen"));
  auto eventRequests = [&](const std::string& id) {
    std::size_t count = 0;
    for (const auto& request : hs.scripted().requests()) {
      const auto segments = request.pathSegments();
      // _matrix, client, v3, rooms, room id, event and event id make seven segments.
      if (segments.size() == 7 && segments[5] == "event" && segments[6] == id) ++count;
    }
    return count;
  };

  const auto fromWindow = runUntilComplete(timeline->getEventById(shown));
  ASSERT_TRUE(fromWindow);
  EXPECT_EQ(fromWindow->content["body"], "shown");
  // An event in the window is answered without asking the server.
  EXPECT_EQ(eventRequests(shown), 0u);

  for (int call = 0; call < 2; ++call) {
    const auto fetched = runUntilComplete(timeline->getEventById(unseen));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->content["body"], "unseen");
  }
  EXPECT_EQ(eventRequests(unseen), 1u) << "the second call is answered by the cache";

  // What the server does not know is asked for again each time.
  EXPECT_FALSE(runUntilComplete(timeline->getEventById("$missing")));
  EXPECT_FALSE(runUntilComplete(timeline->getEventById("$missing")));
  EXPECT_EQ(eventRequests("$missing"), 2u);
  // A miss is not remembered, so an event that turns up later can still be found.
  EXPECT_FALSE(timeline->eventCache.contains("$missing"));
}

TEST_F(TimelineTest, AReplyFindsItsEventThroughTheTimeline) {
  const auto shown = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("shown"));
  sync(*client);
  auto timeline = open(room, changes);
  const auto unseen = hs.sendEvent(fakeRoom, bob, "m.room.message", textMessage("unseen"));
  // The reply is built locally and is neither sent nor added to the window. Only the event it
  // points at has to be found.
  const auto replyTo = [&](json relation) {
    auto content = textMessage("re");
    content["m.relates_to"] = std::move(relation);
    return Event(content, "m.room.message", "$reply", bob.id, clock.now(), room);
  };
  struct Case {
    const char* name;
    Event reply;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"in the window", replyTo({{"m.in_reply_to", {{"event_id", shown}}}}), "shown"},
      {"outside it", replyTo({{"m.in_reply_to", {{"event_id", unseen}}}}), "unseen"},
      {"a thread's fallback reply",
       replyTo({{"rel_type", "m.thread"},
                {"event_id", "$root"},
                {"is_falling_back", true},
                {"m.in_reply_to", {{"event_id", shown}}}}),
       "shown"},
      {"no reply", replyTo({{"rel_type", "m.thread"}, {"event_id", shown}}), std::nullopt},
      {"a reply the server does not know", replyTo({{"m.in_reply_to", {{"event_id", "$gone"}}}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replied = runUntilComplete(c.reply.getReplyEvent(timeline));
    // Stops on a mismatch, so the next line does not read the content of an empty result.
    ASSERT_EQ(replied.has_value(), c.body.has_value());
    if (c.body) EXPECT_EQ(replied->content["body"], *c.body);
  }
}

TEST_F(TimelineTest, TheReadMarkerIsSetAtOneEvent) {
  auto timeline = open(room, changes);
  auto& markers =
      hs.on("POST", "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/read_markers")
          .reply(200)
          .expectCalls(2);
  runUntilComplete(timeline->setReadMarker("$seen", false));
  // With false the receipt stays private: m.read is left out, and the other two markers are set at
  // the same event.
  EXPECT_EQ(markers.lastRequest().bodyJson(),
            json({{"m.fully_read", "$seen"}, {"m.read.private", "$seen"}}));
  runUntilComplete(timeline->setReadMarker("$seen", true));
  EXPECT_EQ(markers.lastRequest().bodyJson(),
            json({{"m.fully_read", "$seen"}, {"m.read", "$seen"}, {"m.read.private", "$seen"}}));
}

TEST_F(TimelineTest, TwoClientsSeeEachOthersMessagesEditsReactionsAndRedactions) {
  // A second client with its own store and sync position, so nothing Alice does reaches it except
  // through the server.
  auto bobClient = addClient(bob);
  auto bobRoom = bobClient->getRoomById(fakeRoom.id);
  ASSERT_TRUE(bobRoom);
  // Declared before the timelines, so it is destroyed after these local handles to them.
  Changes bobChanges;
  auto aliceTimeline = open(room, changes);
  auto bobTimeline = open(bobRoom, bobChanges);
  // Both clients have to sync after each round, as each learns of the other's events only that
  // way.
  auto both = [&] {
    sync(*client);
    sync(*bobClient);
  };
  // Returns the event as a user would see it, with edits applied, or nothing if it is not in the
  // window.
  auto shown = [](const Timeline& timeline, const std::string& id) -> std::optional<Event> {
    const auto slot = timeline._findEvent(id);
    if (slot >= timeline.events().size()) return std::nullopt;
    return timeline.events()[slot].getDisplayEvent(timeline);
  };

  const auto hello = runUntilComplete(room->sendEvent(textMessage("hello")));
  ASSERT_TRUE(hello);
  both();
  ASSERT_TRUE(shown(*bobTimeline, *hello));
  EXPECT_EQ(shown(*bobTimeline, *hello)->body(), "hello");
  EXPECT_EQ(bobTimeline->events()[0].eventId, *hello);

  Room::SendEventOptions editOptions;
  // The content passed in is plain. `sendEvent` itself turns it into an edit of this event, unlike
  // the helper `edit`, which spells the relation out.
  editOptions.editEventId = *hello;
  ASSERT_TRUE(runUntilComplete(room->sendEvent(textMessage("hello there"), editOptions)));
  Room::SendEventOptions reactionOptions;
  reactionOptions.type = "m.reaction";
  const auto thumbs = runUntilComplete(bobRoom->sendEvent(reaction(*hello, "👍"), reactionOptions));
  ASSERT_TRUE(thumbs);
  both();
  for (const auto* timeline : {aliceTimeline.get(), bobTimeline.get()}) {
    // Alice's window met the edit first as her own echo and Bob's only by sync, yet both must show
    // the same text.
    EXPECT_EQ(shown(*timeline, *hello)->body(), "hello there");
    const auto reactions =
        timeline->events()[timeline->_findEvent(*hello)].aggregatedEvents(*timeline, "m.annotation");
    // One reaction, not two: in Bob's window his echo and its server copy must count as a single
    // event.
    ASSERT_EQ(reactions.size(), 1u);
    EXPECT_EQ(reactions[0].eventId, *thumbs);
  }

  ASSERT_TRUE(runUntilComplete(room->redactEvent(*hello)));
  both();
  for (const auto* timeline : {aliceTimeline.get(), bobTimeline.get()}) {
    const auto& event = timeline->events()[timeline->_findEvent(*hello)];
    EXPECT_TRUE(event.redacted());
    EXPECT_FALSE(event.hasAggregatedEvents(*timeline, "m.annotation"));
    // The edit goes out of the index along with the reaction, so the old text cannot come back
    // through it.
    EXPECT_FALSE(event.hasAggregatedEvents(*timeline, "m.replace"));
  }
}

}  // namespace
}  // namespace tandrel::testing
