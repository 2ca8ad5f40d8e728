/*
 * Drives RoomStorage through a TestClient on an SQLite file in a temporary directory and checks
 * both what its read calls answer and which rows are in the tables. Tests write events through
 * storeEventUpdate, directly or inside a database transaction, and then compare two lists of a
 * room: the timeline, newest first, and the events not yet sent. Several tests destroy the client
 * and open the same file again, so that what they read must come from disk. Others run the same
 * writes inside and outside a transaction, or drop one halfway, to pin down what is visible when.
 * The storage calls return futures, which runUntilComplete drives to their end.
 */
#include "matrix/src/database/room_storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Builds an event with a fixed sender and a fixed timestamp of 1 ms. As the events share one time,
// the order a list shows can only come from how and when they were stored.
std::shared_ptr<MatrixEvent> roomEvent(std::string id, std::optional<EventStatus> status = {},
                                       json unsignedData = json::object(),
                                       std::string type = "m.room.message",
                                       std::optional<std::string> stateKey = std::nullopt,
                                       json content = {{"body", "x"}}) {
  // The sending status travels inside the unsigned data. An event without one is taken as synced,
  // which is why tests pass no status for an event that comes from the server.
  if (status) unsignedData[kMessageSendingStatusKey] = intValue(*status);
  // Empty unsigned data is passed as absent, not as an empty object.
  return std::make_shared<MatrixEvent>(
      std::move(type), std::move(content), "@a:x", std::move(id), timestampFromMilliseconds(1),
      std::move(stateKey), std::nullopt,
      unsignedData.empty() ? std::nullopt : std::optional<json>(unsignedData));
}

// Gives each test its own store and blocking helpers around the asynchronous storage calls. The
// helpers reach the storage through the current account, so they keep working after a test has
// replaced it.
class RoomStorageTest : public ::testing::Test {
 protected:
  // Declared before the account because members are destroyed in reverse order: the client goes
  // first, then the directory that holds its file.
  TempDir dir;
  // Optional so that a test can reset it and emplace another on the same path, which stands for a
  // new process opening an existing store.
  std::optional<TestClient> account{std::in_place, dir.file("a.sqlite")};

  RoomStorage& storage() { return account->storage(); }
  Client& client() { return account->client(); }
  // Makes a new Room on each call, so nothing that an earlier call left in a Room object can
  // answer for the storage.
  std::shared_ptr<Room> room(const std::string& id) { return std::make_shared<Room>(id, client()); }

  // Waits for the write to finish before returning, so successive calls are stored in the order
  // they are written in the test. The default type is a live timeline event.
  void store(const std::string& roomId, std::shared_ptr<StrippedStateEvent> event,
             EventUpdateType type = EventUpdateType::timeline) {
    runUntilComplete(storage().storeEventUpdate(roomId, std::move(event), type, client()));
  }
  // Event ids in the order getEventList returns them. With default options that is the unsent
  // events followed by the timeline.
  std::vector<std::string> ids(const std::string& roomId,
                               RoomStorage::EventListOptions options = {}) {
    std::vector<std::string> ids;
    for (const auto& event : runUntilComplete(storage().getEventList(room(roomId), options))) {
      ids.push_back(event.eventId);
    }
    return ids;
  }
  // Ids of the timeline alone; unsent events do not appear here, unlike in ids().
  std::vector<std::string> timeline(const std::string& roomId) {
    return runUntilComplete(storage().getEventIdList(room(roomId)));
  }
  // No value means that the event has no stored row, which tests use to check that one was
  // deleted.
  std::optional<EventStatus> status(const std::string& roomId, const std::string& eventId) {
    const auto event = runUntilComplete(storage().getEventById(eventId, room(roomId)));
    return event ? std::optional(event->status) : std::nullopt;
  }
  // Keys of every table whose first part is the room id.
  std::vector<std::string> rowsOf(const std::string& roomId) {
    std::vector<std::string> keys;
    for (const auto table : MatrixSdkDatabase::tableNames()) {
      for (const auto& row : account->sqlite().query("SELECT k FROM " + std::string(table)).rows) {
        const auto& key = std::get<std::string>(row[0]);
        // The separator belongs to the prefix, so "!a:x" does not pick up "!a:xy|$e"; the equality
        // covers tables keyed by the bare room id. A longer key works as well: "!n:x|SENDING"
        // finds the rows of that room's unsent list.
        if (key == roomId || key.starts_with(roomId + "|"))
          keys.push_back(std::string(table) + " " + key);
      }
    }
    return keys;
  }
};

// Writes one event id twice and checks which status survives. Synced outlasts sent and sending,
// and sent outlasts sending, while sending and error replace each other. For example, synced then
// sending stays synced and stays in the timeline, but error then sending becomes sending and stays
// unsent.
TEST_F(RoomStorageTest, AStatusMergesWithTheStoredOneAndPicksItsList) {
  using S = EventStatus;
  struct Case {
    std::optional<S> stored;
    S written;
    S expected;
    bool inTimeline;  // else in the unsent list
  };
  const std::vector<Case> cases = {
      {std::nullopt, S::sending, S::sending, false}, {S::sending, S::sent, S::sent, true},
      {S::synced, S::sent, S::synced, true},         {S::synced, S::sending, S::synced, true},
      {S::sent, S::synced, S::synced, true},         {S::sent, S::sending, S::sent, true},
      {S::sending, S::error, S::error, false},       {S::error, S::sending, S::sending, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A room per case keeps the list sizes below independent: an event left by one case cannot
    // count in the next.
    const auto roomId = "!c" + std::to_string(n++) + ":x";
    // Without a stored status the second write is the first one the room sees, which covers the
    // case with nothing to merge.
    if (c.stored) store(roomId, roomEvent("$e", c.stored));
    store(roomId, roomEvent("$e", c.written));
    const auto label = (c.stored ? toString(*c.stored) : "none") + " then " + toString(c.written);
    EXPECT_EQ(status(roomId, "$e"), c.expected) << label;
    // The two lists exclude each other: the event must be in exactly one of them, so a status
    // change that moves it must also take it out of the list it leaves.
    EXPECT_EQ(timeline(roomId).size(), c.inTimeline ? 1u : 0u) << label;
    EXPECT_EQ(ids(roomId, {.onlySending = true}).size(), c.inTimeline ? 0u : 1u) << label;
  }
}

// The status rule guards more than the status: when a synced event meets a late "sending" write
// with the same id, the stored content and the member row derived from it must stay too. Otherwise
// "@b:x" would turn from joined to left here.
TEST_F(RoomStorageTest, ALaterUnsentWriteOfASyncedEventChangesNothing) {
  const auto member = [](const char* membership, std::optional<EventStatus> status) {
    return roomEvent("$m", status, json::object(), "m.room.member", "@b:x",
                     {{"membership", membership}});
  };
  // Goes through the timeline type, so one write fills both the event row and the member row that
  // are read below.
  store("!r:x", member("join", std::nullopt));
  store("!r:x", member("leave", EventStatus::sending));
  const auto user = runUntilComplete(storage().getUser("@b:x", room("!r:x")));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->membership(), Membership::join);
  EXPECT_EQ(runUntilComplete(storage().getEventById("$m", room("!r:x")))->content["membership"],
            "join");
}

TEST_F(RoomStorageTest, TheRealEventReplacesItsLocalEcho) {
  // A local echo has its transaction id as its event id until the server has given it a real one.
  store("!r:x", roomEvent("txn1", EventStatus::sending, {{"transaction_id", "txn1"}}));
  ASSERT_EQ(ids("!r:x", {.onlySending = true}), std::vector<std::string>{"txn1"});
  // The real event has another id, so only the transaction id in its unsigned data ties it to the
  // echo. Storing it must delete the echo's row and its entry in the unsent list, or the message
  // would show twice.
  store("!r:x", roomEvent("$real", EventStatus::sent, {{"transaction_id", "txn1"}}));
  EXPECT_EQ(status("!r:x", "txn1"), std::nullopt);
  EXPECT_EQ(ids("!r:x"), std::vector<std::string>{"$real"});
  EXPECT_EQ(status("!r:x", "$real"), EventStatus::sent);
  // The same event arrives once more, now synced. Its echo is already gone, so the transaction id
  // finds nothing to replace and just the status moves on.
  store("!r:x", roomEvent("$real", std::nullopt, {{"transaction_id", "txn1"}}));
  EXPECT_EQ(status("!r:x", "$real"), EventStatus::synced);
}

// Live events go to the front of the timeline and history goes to the end, so the list stays
// newest first whichever way it grows. Traced: $old gives [$old], $a gives [$a, $old], and $h as
// history gives [$a, $old, $h].
TEST_F(RoomStorageTest, HistoryAppendsWhileLiveEventsPrepend) {
  store("!r:x", roomEvent("$old", EventStatus::sent));
  store("!r:x", roomEvent("$a"));
  store("!r:x", roomEvent("$h", std::nullopt), EventUpdateType::history);
  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$a", "$old", "$h"}));
  store("!r:x", roomEvent("$old"));
  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$old", "$a", "$h"}))
      << "sent then synced moves to the front";
  store("!r:x", roomEvent("$h"), EventUpdateType::history);
  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$old", "$a", "$h"}))
      << "a history write keeps the place";
}

// Paging counts timeline events alone. The unsent event comes on top of the first page and does
// not shift later offsets: with $11 at offset 0, start 10 yields $1 and $0.
TEST_F(RoomStorageTest, EventListPutsUnsentEventsFirstOnlyOnTheFirstPage) {
  for (int i = 0; i < 12; ++i) store("!r:x", roomEvent("$" + std::to_string(i)));
  store("!r:x", roomEvent("txn", EventStatus::sending));
  const auto all = ids("!r:x");
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front(), "txn");
  EXPECT_EQ(all[1], "$11");
  EXPECT_EQ(ids("!r:x", {.start = 10}), (std::vector<std::string>{"$1", "$0"}));
  // Offsets 0 and 1 are $11 and $10, so a page of two from offset 2 is $9 and $8.
  EXPECT_EQ(ids("!r:x", {.start = 2, .limit = 2}), (std::vector<std::string>{"$9", "$8"}));
  EXPECT_EQ(ids("!r:x", {.onlySending = true}), std::vector<std::string>{"txn"});
  // Past the end the result is empty; the unsent event must not turn up there, or a caller loading
  // further pages would get it again.
  EXPECT_TRUE(ids("!r:x", {.start = 12}).empty());
}

// Inside a running transaction the lists read what it has written so far.
TEST_F(RoomStorageTest, ListsReadTheRunningTransactionsWrites) {
  // Committed beforehand, these give [$3, $2, $1], so the transaction below has to combine
  // existing rows with its own changes.
  for (const std::string id : {"$1", "$2", "$3"}) store("!r:x", roomEvent(id));
  std::vector<std::string> seen;
  runUntilComplete(client().database()->transaction([&]() -> tandrel::async::Future<void> {
    co_await storage().storeEventUpdate("!r:x", roomEvent("$4"), EventUpdateType::timeline,
                                        client());
    co_await storage().removeEvent("$2", "!r:x");
    co_await storage().storeEventUpdate("!r:x", roomEvent("$0"), EventUpdateType::history,
                                        client());
    // At this point the list is [$4, $3, $1, $0], so offset 1 with limit 2 gives $3 and $1. The
    // committed list would give $2 and $1 instead, and missing only the removal would give $3 and
    // $2.
    for (const auto& event :
         co_await storage().getEventList(room("!r:x"), {.start = 1, .limit = 2})) {
      seen.push_back(event.eventId);
    }
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"$3", "$1"}));
  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$4", "$3", "$1", "$0"}));
}

// A new room's lists, filled, dropped and filled again inside one
// transaction, read and end up exactly as the same writes made one by one
// outside any transaction: the same places, the same rows. Either on a store
// that has rows already or as a new store's first transaction.
TEST_F(RoomStorageTest, ListsMadeWithinOneTransactionMatchTheSameWritesMadeOneByOne) {
  // The order of the two runs decides what the transaction meets: rows of another room in the
  // first round, an empty store in the second.
  for (const bool transactionFirst : {false, true}) {
    SCOPED_TRACE(transactionFirst ? "the transaction first, on a new store" : "one by one first");
    account.reset();
    account.emplace(dir.file(transactionFirst ? "first.sqlite" : "second.sqlite"));
    using tandrel::async::Future;
    using S = EventStatus;
    // Raw rows of the three timeline tables, with the room id cut from the keys so that two rooms
    // can be compared directly. Sorting by key makes the result independent of the order of
    // insertion.
    const auto timelineRows = [&](const std::string& roomId) {
      std::vector<std::string> rows;
      for (const char* table :
           {"box_timeline_events", "box_timeline_positions", "box_timeline_ends"}) {
        for (const auto& row : account->sqlite()
                                   .query("SELECT k, v FROM " + std::string(table) + " ORDER BY k")
                                   .rows) {
          const auto& key = std::get<std::string>(row[0]);
          if (!key.starts_with(roomId + "|")) continue;
          rows.push_back(std::string(table) + " " + key.substr(roomId.size()) + " = " +
                         std::get<std::string>(row[1]));
        }
      }
      return rows;
    };
    // One write that can be applied to any room, so that both runs go through the very same
    // sequence. An empty label means that the step continues the labelled one before it.
    struct Step {
      std::string label;
      std::function<Future<void>(const std::string& roomId)> run;
    };
    const auto put = [&](std::string id, std::optional<S> status,
                         json unsignedData = json::object(),
                         EventUpdateType type = EventUpdateType::timeline) {
      // Captures the arguments by value because the returned function outlives this call. The
      // event is built inside, so each run stores an object of its own and cannot inherit a change
      // made by the other.
      return [=, this](const std::string& roomId) {
        return storage().storeEventUpdate(roomId, roomEvent(id, status, unsignedData), type,
                                          client());
      };
    };
    // Up to the removal the timeline grows to [$r, $s, $3, $1, $h]: $1 and $s have moved to the
    // front when synced again, $r has replaced the echo, and $2 is gone. The limited timeline then
    // empties it, and the last four steps leave [$1, $4] with "late" unsent.
    const std::vector<Step> steps = {
        {"two events", put("$1", std::nullopt)},
        {"", put("$2", std::nullopt)},
        {"the same event again", put("$1", std::nullopt)},
        {"a sent event", put("$s", S::sent)},
        {"", put("$3", std::nullopt)},
        {"the sent event synced", put("$s", std::nullopt)},
        {"an echo", put("txn", S::sending, {{"transaction_id", "txn"}})},
        {"the echo sent", put("$r", S::sent, {{"transaction_id", "txn"}})},
        {"history", put("$h", std::nullopt, json::object(), EventUpdateType::history)},
        {"a removed event",
         [&](const std::string& roomId) { return storage().removeEvent("$2", roomId); }},
        {"a limited timeline",
         [&](const std::string& roomId) { return storage().deleteTimelineForRoom(roomId); }},
        {"filled again", put("$1", std::nullopt)},
        {"", put("$4", std::nullopt)},
        {"", put("$1", std::nullopt)},
        {"", put("late", S::sending)},
    };
    // Contains ids that are not stored yet or are already removed at a given step, so a position
    // left behind by a deleted entry would show up.
    const std::vector<std::string> known = {"$1", "$2", "$3",  "$4",  "$s",
                                            "$r", "$h", "txn", "late"};
    // What the lists show after each step: both lists, then each event's place.
    const auto seen = [&](const std::string& roomId) -> Future<std::vector<std::string>> {
      std::vector<std::string> view;
      for (const auto& event : co_await storage().getEventList(room(roomId))) {
        view.push_back(event.eventId);
      }
      view.push_back("|");
      for (const auto& id : known) {
        const auto position = co_await storage().getTimelinePosition(room(roomId), id);
        // A dash stands for no position, which keeps every id at a fixed place in the view.
        view.push_back(position ? std::to_string(*position) : "-");
      }
      co_return view;
    };

    std::vector<std::vector<std::string>> oneByOne;
    const auto runOneByOne = [&] {
      for (const auto& step : steps) {
        runUntilComplete(step.run("!single:x"));
        oneByOne.push_back(runUntilComplete(seen("!single:x")));
      }
    };
    if (!transactionFirst) runOneByOne();
    std::vector<std::vector<std::string>> inOne;
    // The view is read inside the transaction after each step, so a list that is only right once
    // committed would fail here.
    runUntilComplete(client().database()->transaction([&]() -> Future<void> {
      for (const auto& step : steps) {
        co_await step.run("!one:x");
        inOne.push_back(co_await seen("!one:x"));
      }
    }));
    if (transactionFirst) runOneByOne();
    // Has to stop the test on failure because the loop below indexes inOne by step.
    ASSERT_EQ(inOne.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(inOne[i], oneByOne[i]) << "after step " << i << " " << steps[i].label;
    }
    // Read after the commit and outside the transaction: the committed rows must show the same as
    // the transaction's own last view.
    EXPECT_EQ(runUntilComplete(seen("!one:x")), oneByOne.back()) << "once committed";
    EXPECT_EQ(ids("!one:x"), (std::vector<std::string>{"late", "$1", "$4"}))
        << "a synced event synced again moves to the front";
    // Compares stored keys and values, not just the order they produce. Equal lists with different
    // position values would pass the checks above but not this one.
    EXPECT_EQ(timelineRows("!one:x"), timelineRows("!single:x"));

    // The next transaction goes on from the committed rows.
    runUntilComplete(client().database()->transaction([&]() -> Future<void> {
      // Starting from [$1, $4], storing $5 gives [$5, $1, $4], storing $4 again gives [$4, $5,
      // $1], and removing $1 leaves [$4, $5]. New positions have to continue from the stored ends,
      // or they would clash with the rows already there.
      co_await put("$5", std::nullopt)("!one:x");
      co_await put("$4", std::nullopt)("!one:x");
      co_await storage().removeEvent("$1", "!one:x");
    }));
    runUntilComplete(put("$5", std::nullopt)("!single:x"));
    runUntilComplete(put("$4", std::nullopt)("!single:x"));
    runUntilComplete(storage().removeEvent("$1", "!single:x"));
    EXPECT_EQ(ids("!one:x"), (std::vector<std::string>{"late", "$4", "$5"}));
    EXPECT_EQ(timelineRows("!one:x"), timelineRows("!single:x"));
  }
}

// Work outside a running transaction reads the lists as they are committed,
// not as the transaction fills them, and leaves the transaction's own view
// of them whole.
TEST_F(RoomStorageTest, WorkOutsideARunningTransactionReadsTheCommittedLists) {
  using tandrel::async::Future;
  store("!old:x", roomEvent("$a"));
  // Holds the transaction open: it cannot get past its await, and so cannot commit, until the test
  // completes this.
  tandrel::async::Completer<void> resume;
  const auto put = [&](const std::string& roomId, const std::string& id) {
    return storage().storeEventUpdate(roomId, roomEvent(id), EventUpdateType::timeline, client());
  };
  // Kept as a future and not waited for yet, so that the reads below run while the transaction is
  // unfinished.
  auto running = client().database()->transaction([&]() -> Future<void> {
    co_await put("!new:x", "$1");
    co_await put("!new:x", "$2");
    // A limited timeline: the list is dropped and filled anew.
    co_await storage().deleteTimelineForRoom("!old:x");
    co_await put("!old:x", "$b");
    co_await resume.future();
    // Goes on with lists filled before the outside reads. From [$2, $1], storing $1 again gives
    // [$1, $2] and $3 gives [$3, $1, $2]; had the reads replaced the transaction's view with the
    // committed, empty list, this order would be lost.
    co_await put("!new:x", "$1");
    co_await put("!new:x", "$3");
    co_await put("!old:x", "$b");
  });
  EXPECT_TRUE(timeline("!new:x").empty());
  EXPECT_EQ(timeline("!old:x"), std::vector<std::string>{"$a"});
  EXPECT_EQ(runUntilComplete(storage().getTimelinePosition(room("!new:x"), "$1")), std::nullopt);
  EXPECT_TRUE(runUntilComplete(storage().getTimelinePosition(room("!old:x"), "$a")).has_value());
  // Must come before the wait on the transaction, which would otherwise never end.
  resume.complete();
  runUntilComplete(std::move(running));
  // Stored again, a synced event moves to the front.
  EXPECT_EQ(timeline("!new:x"), (std::vector<std::string>{"$3", "$1", "$2"}));
  EXPECT_EQ(timeline("!old:x"), std::vector<std::string>{"$b"});
}

// A dropped transaction leaves nothing of its lists behind, neither in the
// table nor in what the next transaction knows of them.
TEST_F(RoomStorageTest, ADroppedTransactionLeavesNoListBehind) {
  using tandrel::async::Future;
  // Writes a synced and an unsent event before it fails, so that both kinds of list have something
  // to undo.
  auto failing = client().database()->transaction([&]() -> Future<void> {
    co_await storage().storeEventUpdate("!n:x", roomEvent("$x"), EventUpdateType::timeline,
                                        client());
    co_await storage().storeEventUpdate("!n:x", roomEvent("txn", EventStatus::sending),
                                        EventUpdateType::timeline, client());
    throw std::runtime_error("dropped");
  });
  // The exception that drops the transaction must reach whoever waits for it.
  EXPECT_THROW(runUntilComplete(std::move(failing)), std::runtime_error);
  EXPECT_TRUE(ids("!n:x").empty());
  EXPECT_EQ(runUntilComplete(storage().getTimelinePosition(room("!n:x"), "$x")), std::nullopt);

  // $x was also in the dropped transaction. It has to count as new here, going in front of $y; a
  // remembered position or list end from the failed attempt could put it elsewhere or leave it
  // out.
  runUntilComplete(client().database()->transaction([&]() -> Future<void> {
    co_await storage().storeEventUpdate("!n:x", roomEvent("$y"), EventUpdateType::timeline,
                                        client());
    co_await storage().storeEventUpdate("!n:x", roomEvent("$x"), EventUpdateType::timeline,
                                        client());
  }));
  EXPECT_EQ(ids("!n:x"), (std::vector<std::string>{"$x", "$y"}));
  EXPECT_TRUE(rowsOf("!n:x|SENDING").empty());
}

// A limited timeline drops its list and the rows of its events, but not what
// an unsent event lists or answers, nor another room's rows.
TEST_F(RoomStorageTest, ADroppedTimelineTakesTheRowsNothingNeeds) {
  // Both rooms get the same event ids, so a deletion that goes by event id without the room would
  // show in "!other:x".
  for (const std::string id : {"$a", "$b", "$c"}) {
    store("!r:x", roomEvent(id));
    store("!other:x", roomEvent(id));
  }
  // An unsent reply to $b. Its row is needed to send or show it, and the event it answers must
  // stay readable although no timeline lists it any more.
  store("!r:x", roomEvent("txn", EventStatus::sending, json::object(), "m.room.message",
                          std::nullopt,
                          {{"body", "re"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$b"}}}}}}));
  runUntilComplete(storage().deleteTimelineForRoom("!r:x"));
  EXPECT_TRUE(timeline("!r:x").empty());
  EXPECT_EQ(status("!r:x", "$a"), std::nullopt);
  EXPECT_EQ(status("!r:x", "$c"), std::nullopt);
  EXPECT_EQ(status("!r:x", "$b"), EventStatus::synced) << "the unsent answer's target stays";
  EXPECT_EQ(ids("!r:x"), std::vector<std::string>{"txn"});
  EXPECT_EQ(timeline("!other:x"), (std::vector<std::string>{"$c", "$b", "$a"}));
  // The emptied list must take new events as a fresh one would, without bringing back earlier
  // entries.
  store("!r:x", roomEvent("$d"));
  EXPECT_EQ(timeline("!r:x"), std::vector<std::string>{"$d"});
  const auto events = account->sqlite().query("SELECT k FROM box_events WHERE k LIKE '!r:x|%'");
  EXPECT_EQ(events.rows.size(), 3u) << "$b, txn and $d";
}

// A store whose timelines are id lists reads them back as they were after
// its one conversion, which also drops event rows that no list holds.
TEST_F(RoomStorageTest, IdListsOfAnOlderStoreBecomeRowsOnce) {
  auto& db = account->sqlite();
  // Writes straight into a table, past the storage, to lay down rows in a form that the storage
  // would not write itself.
  const auto raw = [&](const std::string& table, const std::string& key, const json& value) {
    db.execute("INSERT INTO " + table + " (k, v) VALUES (?, ?)", {key, value.dump()});
  };
  const auto row = [](const std::string& id, json content = {{"body", "x"}}, int status = 1) {
    return json{{"event_id", id}, {"type", "m.room.message"}, {"sender", "@a:x"},
                {"origin_server_ts", 1}, {"content", content}, {"status", status}};
  };
  // Holds a repeated id and an entry that is not a string. The conversion keeps the first $2 and
  // skips the number, which gives [$3, $2, $1].
  raw("box_timeline_fragments", "!r:x|", json{"$3", "$2", "$1", "$2", 5});
  raw("box_timeline_fragments", "!r:x|SENDING", json{"txn"});
  for (const std::string id : {"$1", "$2", "$3", "$orphan", "$target"}) {
    raw("box_events", "!r:x|" + id, row(id));
  }
  // An unsent edit of $target. Neither $target nor $orphan is in a list, but $target is kept
  // because this event refers to it, while $orphan is dropped.
  raw("box_events", "!r:x|txn",
      row("txn", {{"body", "e"}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$target"}}}},
          -1));
  // A room with an event row but no list at all; its row goes as well.
  raw("box_events", "!gone:x|$old", row("$old"));
  // The conversion runs when the store is opened, so the client has to be closed and created again
  // on the same file.
  account.reset();
  account.emplace(dir.file("a.sqlite"));

  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$3", "$2", "$1"}));
  // The limit counts timeline events: two of them come back, with the unsent one in addition.
  EXPECT_EQ(ids("!r:x", {.limit = 2}), (std::vector<std::string>{"txn", "$3", "$2"}));
  EXPECT_EQ(ids("!r:x", {.start = 1, .limit = 1}), std::vector<std::string>{"$2"});
  EXPECT_EQ(status("!r:x", "$orphan"), std::nullopt);
  EXPECT_TRUE(status("!r:x", "$target"));
  EXPECT_EQ(status("!gone:x", "$old"), std::nullopt);
  // The old lists are deleted once converted, which leaves a later opening nothing to convert
  // again.
  EXPECT_TRUE(account->sqlite().query("SELECT k FROM box_timeline_fragments").rows.empty());
  // Adds an event at each end and opens the store once more. The result must hold both, which
  // shows that converted rows take new neighbours and that a second opening leaves them as they
  // are.
  store("!r:x", roomEvent("$4"));
  store("!r:x", roomEvent("$0"), EventUpdateType::history);
  account.reset();
  account.emplace(dir.file("a.sqlite"));
  EXPECT_EQ(timeline("!r:x"), (std::vector<std::string>{"$4", "$3", "$2", "$1", "$0"}));
}

// Fills two rooms with the same kinds of rows and forgets one of them. The keys of the other are
// compared before and after, so a lost row shows even if the number of rows were the same.
TEST_F(RoomStorageTest, ForgetRoomLeavesNoRowOfTheRoomAndTouchesNoNeighbour) {
  // "!a:xy" starts with "!a:x": a prefix match would take its rows too.
  for (const std::string id : {"!a:x", "!a:xy"}) {
    JoinedRoomUpdate update;
    runUntilComplete(storage().storeRoomUpdate(id, update, std::nullopt, client()));
    store(id, roomEvent("$e"));
    store(id, roomEvent("txn", EventStatus::sending));
    store(id, roomEvent("$n", std::nullopt, json::object(), "m.room.name", ""),
          EventUpdateType::state);
    store(id, roomEvent("$t", std::nullopt, json::object(), "m.room.topic", ""),
          EventUpdateType::state);
    store(id,
          roomEvent("$m", std::nullopt, json::object(), "m.room.member", "@b:x",
                    {{"membership", "join"}}),
          EventUpdateType::state);
    runUntilComplete(storage().storeRoomAccountData(id, BasicEvent("m.tag", json::object())));
    runUntilComplete(storage().storeLatestReceiptState(id, LatestReceiptState{}));
  }
  // The 14 rows are four for each of the two timeline events, counting the event's own row, and
  // one for each of the six other writes: the room, name, topic, member, tag and receipts.
  const auto neighbour = rowsOf("!a:xy");
  // Each of the two list entries is a row, a position and the list's ends.
  EXPECT_EQ(neighbour.size(), 14u);
  runUntilComplete(storage().forgetRoom("!a:x"));
  EXPECT_EQ(rowsOf("!a:x"), std::vector<std::string>{});
  EXPECT_EQ(rowsOf("!a:xy"), neighbour);
}

// With the fixture's default options, leaving deletes the room's data, its own row included, and
// does not store it as a left room.
TEST_F(RoomStorageTest, ALeftRoomIsForgottenWithoutIncludeLeave) {
  runUntilComplete(storage().storeRoomUpdate("!r:x", JoinedRoomUpdate{}, std::nullopt, client()));
  store("!r:x", roomEvent("$e"));
  LeftRoomUpdate left;
  runUntilComplete(storage().storeRoomUpdate("!r:x", left, std::nullopt, client()));
  EXPECT_EQ(rowsOf("!r:x"), std::vector<std::string>{});
}

// Absent fields of an update keep the stored value and present ones replace it, even when they are
// zero. Joined members go from 5 to 6 while the hero and the last count stay; highlights stay at 2
// while notifications go from 3 to 0.
TEST_F(RoomStorageTest, AJoinedUpdateLaysItsSummaryAndCountsOverTheStoredOnes) {
  JoinedRoomUpdate first;
  first.summary = RoomSummary{{{"@h:x"}}, 5, 1};
  first.unreadNotifications = UnreadNotificationCounts{2, 3};
  first.timeline = TimelineUpdate{std::nullopt, std::nullopt, "p1"};
  runUntilComplete(storage().storeRoomUpdate("!r:x", first, std::nullopt, client()));

  JoinedRoomUpdate second;
  second.summary = RoomSummary{std::nullopt, 6, std::nullopt};
  second.unreadNotifications = UnreadNotificationCounts{std::nullopt, 0};
  runUntilComplete(storage().storeRoomUpdate("!r:x", second, std::nullopt, client()));
  // An update with nothing in it must change nothing, and neither it nor the second one may clear
  // the "p1" of the first timeline.
  runUntilComplete(storage().storeRoomUpdate("!r:x", JoinedRoomUpdate{}, std::nullopt, client()));

  const auto rooms = runUntilComplete(storage().getRoomList(client()));
  ASSERT_EQ(rooms.size(), 1u);
  // Compared in written form, so that all the summary's fields are checked at once.
  EXPECT_EQ(record::write<nlohmann::json>(rooms[0]->summary),
            record::write<nlohmann::json>(RoomSummary({{{"@h:x"}}, 6, 1})));
  EXPECT_EQ(rooms[0]->highlightCount, 2);
  EXPECT_EQ(rooms[0]->notificationCount, 0);
  EXPECT_EQ(rooms[0]->prev_batch, "p1");

  runUntilComplete(storage().setRoomPrevBatch("p2", "!r:x", client()));
  InvitedRoomUpdate invite;
  // An invite for a known room changes its membership but keeps the rest of the row, here the "p2"
  // set just before.
  runUntilComplete(storage().storeRoomUpdate("!r:x", invite, std::nullopt, client()));
  const auto again = runUntilComplete(storage().getRoomList(client()));
  EXPECT_EQ(again[0]->prev_batch, "p2");
  EXPECT_EQ(again[0]->membership, Membership::invite);
}

TEST_F(RoomStorageTest, ANewProcessReadsBackRoomsStateReceiptsAndUnsentEchoes) {
  account.reset();
  const std::string key = "database key";
  // Opens a store with a key; the second opening below has to pass the same one to read it.
  account.emplace(dir.file("b.sqlite"), ClientOptions{}, key);
  JoinedRoomUpdate joined;
  joined.summary = RoomSummary{std::nullopt, 2, std::nullopt};
  const auto last = Event::fromMatrixEvent(*roomEvent("$e2"), room("!j:x"));
  runUntilComplete(storage().storeRoomUpdate("!j:x", joined, last, client()));
  runUntilComplete(storage().storeRoomUpdate("!i:x", InvitedRoomUpdate{}, std::nullopt, client()));
  store("!j:x",
        roomEvent("$name", std::nullopt, json::object(), "m.room.name", "", {{"name", "J"}}),
        EventUpdateType::state);
  store("!j:x", roomEvent("$topic", std::nullopt, json::object(), "m.room.topic", ""),
        EventUpdateType::state);
  // State of an invite comes as a stripped event without an event id or timestamp, and must be
  // read back as such and not as a full Event.
  store("!i:x",
        std::make_shared<StrippedStateEvent>("m.room.name", json{{"name", "I"}}, "@b:x", ""),
        EventUpdateType::inviteState);
  store("!j:x", roomEvent("$e1"));
  store("!j:x", roomEvent("$e2"));
  store("!j:x", roomEvent("txn", EventStatus::sending));
  LatestReceiptState receipts;
  receipts.global.publicReceipt = LatestReceiptStateData{"$e1", 4};
  runUntilComplete(storage().storeLatestReceiptState("!j:x", receipts));
  runUntilComplete(
      storage().storeRoomAccountData("!j:x", BasicEvent("m.tag", {{"tags", json::object()}})));
  // Account data for a room that has no row of its own, which the room list finds and clears up
  // when it loads.
  runUntilComplete(storage().storeRoomAccountData("!gone:x", BasicEvent("m.tag", json::object())));
  account.reset();

  account.emplace(dir.file("b.sqlite"), ClientOptions{}, key);
  // Created after the store is open and before the list is read, so that only warnings from
  // loading the rooms and later are captured.
  tandrel::testing::LogCapture logs;
  const auto rooms = runUntilComplete(storage().getRoomList(client()));
  EXPECT_EQ(logs.titles(Level::warning),
            std::vector<std::string>{"Found account data for unknown room !gone:x. Delete now..."});
  ASSERT_EQ(rooms.size(), 2u);
  // The joined room comes before the invited one, although "!i:x" sorts before "!j:x" as a key.
  const auto& j = rooms[0];
  const auto& i = rooms[1];
  EXPECT_EQ(j->id, "!j:x");
  EXPECT_EQ(j->summary.mJoinedMemberCount, 2);
  ASSERT_TRUE(j->lastEvent);
  EXPECT_EQ(j->lastEvent->eventId, "$e2");
  EXPECT_EQ(j->receiptState, receipts);
  EXPECT_TRUE(j->roomAccountData.contains("m.tag"));
  ASSERT_TRUE(j->getState("m.room.name"));
  // The type tells the two stored forms apart: state written as a full event comes back as an
  // Event, and the stripped invite state further down does not.
  EXPECT_TRUE(dynamic_cast<Event*>(j->getState("m.room.name").get()));
  EXPECT_FALSE(j->getState("m.room.topic")) << "only important state is loaded with the list";
  EXPECT_EQ(i->membership, Membership::invite);
  ASSERT_TRUE(i->getState("m.room.name"));
  EXPECT_FALSE(dynamic_cast<Event*>(i->getState("m.room.name").get()));
  EXPECT_EQ(i->receiptState, LatestReceiptState{});
  EXPECT_EQ(rowsOf("!gone:x"), std::vector<std::string>{}) << "orphaned account data is deleted";

  const auto events = runUntilComplete(storage().getEventList(j));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventId, "txn");
  EXPECT_EQ(events[0].status, EventStatus::sending);
  EXPECT_EQ(events[1].eventId, "$e2");
}

TEST_F(RoomStorageTest, ARoomIdHoldingTheKeySeparatorIsRefused) {
  // "!a:x|b" would own keys "!a:x|b|..." that read as room "!a:x".
  store("!a:x", roomEvent("$e"));
  const std::string bad = "!a:x|b";
  // A Room with such an id can be built; it is the storage that refuses it, for reads as well as
  // writes.
  const auto badRoom = room(bad);
  // The calls are made outside EXPECT_THROW, so the refusal has to arrive through the returned
  // future. An exception thrown by the call itself would fail the test.
  std::vector<tandrel::async::Future<void>> writes;
  writes.push_back(
      storage().storeEventUpdate(bad, roomEvent("$f"), EventUpdateType::timeline, client()));
  writes.push_back(storage().storeRoomUpdate(bad, JoinedRoomUpdate{}, std::nullopt, client()));
  writes.push_back(storage().forgetRoom(bad));
  writes.push_back(storage().removeEvent("$e", bad));
  writes.push_back(storage().deleteTimelineForRoom(bad));
  writes.push_back(storage().storeRoomAccountData(bad, BasicEvent("m.tag", json::object())));
  writes.push_back(storage().storeLatestReceiptState(bad, LatestReceiptState{}));
  for (auto& write : writes) EXPECT_THROW(runUntilComplete(write), std::invalid_argument);
  EXPECT_THROW(runUntilComplete(storage().getEventList(badRoom)), std::invalid_argument);
  // Several of the refused calls delete, one of them naming $e itself, so the neighbour's event
  // and rows must still be whole.
  EXPECT_EQ(timeline("!a:x"), std::vector<std::string>{"$e"});
  EXPECT_EQ(rowsOf("!a:x").size(), 4u) << "the event, its timeline row and position, the ends";
}

// A state event of the timeline writes its event row and its state row in
// one transaction: an Event's state row is its event row, status settled
// from the stored one included; any other record keeps its own form.
TEST_F(RoomStorageTest, AStateEventOfTheTimelineWritesItsStateRowInItsStoredForm) {
  // An empty string stands for a missing row, so a comparison with the expected text fails without
  // indexing into an empty result.
  const auto row = [&](const std::string& table, const std::string& key) {
    const auto rows =
        account->sqlite().query("SELECT v FROM " + table + " WHERE k = ?", {key}).rows;
    return rows.empty() ? std::string() : std::get<std::string>(rows[0][0]);
  };
  // A plain record, not an Event. The quotes and the accented letter in the name make the
  // comparison below cover escaping too.
  auto record = roomEvent("$m", std::nullopt, json::object(), "m.room.member", "@m:x",
                          {{"membership", "join"}, {"displayname", "M \"é\""}});
  auto event = std::make_shared<Event>(Event::fromMatrixEvent(
      *roomEvent("$e", EventStatus::sent, json::object(), "org.example.state", "", {{"a", 1.5}}),
      room("!r:x")));
  // Stores the event as sent first, so that the later write with "sending" has a higher status to
  // be settled against.
  store("!r:x", roomEvent("$e", EventStatus::sent));
  event->status = EventStatus::sending;
  runUntilComplete(client().database()->transaction([&]() -> tandrel::async::Future<void> {
    co_await storage().storeEventUpdate("!r:x", record, EventUpdateType::timeline, client());
    co_await storage().storeEventUpdate("!r:x", event, EventUpdateType::timeline, client());
  }));

  // The caller's own object is updated, not just the row; the two comparisons below rely on this
  // because they take their expected text from it.
  EXPECT_EQ(event->status, EventStatus::sent) << "settled from the stored row";
  EXPECT_EQ(row("box_events", "!r:x|$e"), event->toJsonText());
  // The key ends in a separator because the state key is empty.
  EXPECT_EQ(row("box_non_preload_room_states", "!r:x|org.example.state|"), event->toJsonText());
  // The member row keeps the record's own form, while the event row for the same write is the text
  // of the Event made from it. The two texts are therefore checked against different sources.
  EXPECT_EQ(row("box_room_members", "!r:x|@m:x"), record::write<json>(*record).dump());
  EXPECT_EQ(row("box_events", "!r:x|$m"),
            Event::fromMatrixEvent(*record, room("!r:x")).toJsonText());
}

TEST_F(RoomStorageTest, MembersProfilesPresenceAndAccountData) {
  for (const auto* user : {"@b:x", "@c:x"}) {
    store("!r:x",
          roomEvent("$" + std::string(user), std::nullopt, json::object(), "m.room.member", user,
                    {{"membership", "invite"}}),
          EventUpdateType::state);
  }
  // A member of another room, to check that neither the list of users nor the lookup of one
  // crosses rooms.
  store("!s:x", roomEvent("$d", std::nullopt, json::object(), "m.room.member", "@d:x"),
        EventUpdateType::state);
  const auto users = runUntilComplete(storage().getUsers(room("!r:x")));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].membership(), Membership::invite);
  EXPECT_EQ(runUntilComplete(storage().getUser("@d:x", room("!r:x"))), std::nullopt);

  const auto updated = timestampFromMilliseconds(1234);
  runUntilComplete(storage().storeUserProfile(
      "@b:x", CachedProfileInformation::fromProfile(
                  {json::object(), std::nullopt, "Bee", std::nullopt}, false, updated)));
  runUntilComplete(storage().markUserProfileAsOutdated("@b:x"));
  // Marking a user without a stored profile must succeed and create no row, as the lookup further
  // down confirms.
  runUntilComplete(storage().markUserProfileAsOutdated("@nobody:x"));
  const auto profile = runUntilComplete(storage().getUserProfile("@b:x"));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->outdated);
  // Marking a profile as outdated sets the flag and leaves the time of its last update and its
  // other fields alone.
  EXPECT_EQ(profile->updated, updated);
  EXPECT_EQ(profile->displayname, "Bee");
  EXPECT_EQ(runUntilComplete(storage().getUserProfile("@nobody:x")), std::nullopt);

  const CachedPresence presence{PresenceType::online, updated, "hi", true, "@b:x"};
  runUntilComplete(storage().storePresence("@b:x", presence));
  EXPECT_EQ(runUntilComplete(storage().getPresence("@b:x")), presence);

  runUntilComplete(storage().storeAccountData("m.direct", {{"@b:x", {"!r:x"}}}));
  const auto data = runUntilComplete(storage().getAccountData());
  // Account data comes back as a map keyed by event type.
  ASSERT_TRUE(data.contains("m.direct"));
  EXPECT_EQ(data.at("m.direct").content, json({{"@b:x", {"!r:x"}}}));
}

}  // namespace
}  // namespace matrix
