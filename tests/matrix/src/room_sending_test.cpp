// Room::sendEvent against the StatefulHomeserver: the queue, the echo, the
// retries until the deadline and the relations added to the content.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/encryption/room_event_encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Event;
using matrix::EventStatus;
using matrix::Room;
using nlohmann::json;
using OptionalId = std::optional<std::string>;

// Both strings are matched by untilLogged together with a running count for the whole test.
// Waiting for the log line first means the failed attempt has been handled before a test moves the
// fake clock.
constexpr const char* kRateLimited = "Ratelimited while sending message";
constexpr const char* kTryAgain = "Problem while sending message: ";

class RoomSendingTest : public StatefulRoomClientTest {
 protected:
  // The fixed transaction id ties three things together: the PUT path that hs.failNext scripts a
  // failure for, the event id of the echo until the server gives its own, and the key the tests
  // pass to storedEvent. The future still has to be driven by the caller.
  async::Future<OptionalId> send(const std::string& body, const std::string& txid) {
    Room::SendEventOptions sendOptions;
    sendOptions.txid = txid;
    return room->sendEvent(textMessage(body), sendOptions);
  }
  // Moves the fake clock and lets the loopback requests it causes run.
  void advance(std::chrono::milliseconds by) {
    // Moving the clock makes timers due, but what they start still needs the event queue to run.
    // Tests that depend on a particular reply follow up with runUntil, untilLogged or
    // runUntilComplete.
    clock.advance(by);
    pumpEventQueue();
  }
  // The count covers the test so far, not what was added since the last call, and more requests
  // than asked for also satisfy it. Exact numbers are checked separately with EXPECT_EQ.
  void untilSendRequests(std::size_t count) {
    runUntil([&] { return sendRequests().size() >= count; });
    pumpEventQueue();
  }
};

TEST_F(RoomSendingTest, SendsOfARoomGoOutInOrderWithTheirEchoesShownAtOnce) {
  start();
  // One scripted failure answers one attempt, so the retry of t1 reaches the normal handler and
  // succeeds.
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(3s));
  auto first = send("one", "t1");
  auto second = send("two", "t2");
  auto third = send("three", "t3");
  untilSendRequests(1);

  // While the first waits out its rate limit, every echo is in the store.
  runUntil([&] { return room->lastEvent && room->lastEvent->eventId == "t3"; });
  std::vector<std::string> pending;
  for (const auto& echo : storedSending()) {
    EXPECT_EQ(echo.status, EventStatus::sending);
    pending.push_back(echo.eventId);
  }
  // Sorted because the test is about which echoes are stored, not the order in which the store
  // returns them.
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"t1", "t2", "t3"}));
  // Here the order matters: the queue lists the sends as sendEvent was called, the one at work
  // first and then those waiting.
  EXPECT_EQ(room->sendQueue.runningTransactionIds(), (std::vector<std::string>{"t1", "t2", "t3"}));
  // Three echoes but one request: t2 and t3 may not go out while t1 holds the queue.
  EXPECT_EQ(sendRequests().size(), 1u);

  // The clock may move only once the wait for the rate limit has begun. A timer set after the jump
  // would count its 3 s from the later time and the retry would not come.
  untilLogged(kRateLimited, 1);
  advance(3s);
  const auto ids = std::vector<OptionalId>{runUntilComplete(first), runUntilComplete(second),
                                           runUntilComplete(third)};
  std::vector<std::string> bodies;
  for (const auto& request : sendRequests()) {
    bodies.push_back(request.bodyJson()["body"].get<std::string>());
  }
  // "one" appears twice, the refused attempt and its retry, and both come before "two". A queue
  // that let others pass during the wait would give one, two, three, one.
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "one", "two", "three"}));

  const auto timeline = hs.timeline(fakeRoom);
  // Must stop the test when it fails: the index below is unsigned, and size() - 3 would wrap
  // around on a shorter timeline.
  ASSERT_GE(timeline.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ids[i]);
    // The last three timeline entries are compared with the returned ids in order. With five
    // entries, i = 0 looks at index 2 and i = 2 at index 4.
    EXPECT_EQ(timeline[timeline.size() - 3 + i]["event_id"], *ids[i]);
    const auto stored = storedEvent(*ids[i]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, EventStatus::sent);
    // The stored event now has the server's id but keeps its transaction id, so i = 0 must still
    // give "t1".
    EXPECT_EQ(stored->transactionId(), "t" + std::to_string(i + 1));
  }
  EXPECT_TRUE(storedSending().empty());
  EXPECT_TRUE(room->sendQueue.empty());
}

TEST_F(RoomSendingTest, TheDeadlineOfASendStartsWithItsTurn) {
  options.sendTimelineEventTimeout = 10s;
  start();
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(6s));
  // Started at 0 s, its turn comes at 6 s: waiting until 14 s is within its
  // deadline (16 s) but not within 10 s of its start.
  hs.failNext("PUT", sendPath("t3"), StatefulHomeserver::rateLimited(8s));
  auto first = send("one", "t1");
  auto second = send("two", "t2");
  auto third = send("three", "t3");
  untilLogged(kRateLimited, 1);

  advance(6s);
  // At 6 s the first is retried and accepted, which hands the turn to the second and then to the
  // third without further clock movement.
  EXPECT_TRUE(runUntilComplete(first));
  EXPECT_TRUE(runUntilComplete(second));
  untilLogged(kRateLimited, 2);
  // Two requests for t1, one for t2 and the first, refused one for t3.
  EXPECT_EQ(sendRequests().size(), 4u);
  EXPECT_FALSE(third.isDone());

  // The clock reaches 6 + 8 = 14 s. Had the deadline of the third run from its start, it would
  // have ended at 10 s and the send would have given none.
  advance(8s);
  const auto id = runUntilComplete(third);
  ASSERT_TRUE(id);
  EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);
}

TEST_F(RoomSendingTest, RateLimitsAreWaitedOutOnlyWithinTheDeadline) {
  options.sendTimelineEventTimeout = 10s;
  start();
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(2s));
  auto sending = send("one", "t1");
  untilLogged(kRateLimited, 1);
  // One millisecond short of the 2 s limit nothing may go out. The next step of 1 ms lands exactly
  // on it and releases the retry.
  advance(1999ms);
  EXPECT_EQ(sendRequests().size(), 1u);
  EXPECT_FALSE(sending.isDone());
  advance(1ms);
  const auto id = runUntilComplete(sending);
  ASSERT_TRUE(id);
  EXPECT_EQ(sendRequests().size(), 2u);
  EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);

  // After waiting 9 s, a wait of 2 s no longer ends by the deadline.
  hs.failNext("PUT", sendPath("t2"), StatefulHomeserver::rateLimited(9s));
  // Failures scripted for the same path are used up in order, so the first attempt gets 9 s and
  // the retry gets 2 s. That second wait would end at 11 s, past the 10 s deadline.
  hs.failNext("PUT", sendPath("t2"), StatefulHomeserver::rateLimited(2s));
  auto late = send("two", "t2");
  // The expected count is 2 because the log still holds the line from t1.
  untilLogged(kRateLimited, 2);
  advance(9s);
  // Completes without another advance: the send gives up as soon as it learns that the wait is too
  // long, instead of idling until 10 s.
  EXPECT_EQ(runUntilComplete(late), std::nullopt);
  // Two requests for t1 and two for t2. There is no third attempt at t2.
  EXPECT_EQ(sendRequests().size(), 4u);
  EXPECT_EQ(storedEvent("t2")->status, EventStatus::error);
}

TEST_F(RoomSendingTest, ARateLimitThatGivesItsWaitOnlyInTheHeaderIsWaitedOut) {
  start();
  auto limited = StatefulHomeserver::error(429, "M_LIMIT_EXCEEDED", "Too many requests");
  // Retry-After counts in seconds, so "2" must become a wait of 2000 ms. The steps of 1999 ms and
  // 1 ms below would expose a value read as milliseconds.
  limited.headers.add("Retry-After", "2");
  hs.failNext("PUT", sendPath("t1"), limited);
  auto sending = send("one", "t1");
  untilLogged(kRateLimited, 1);
  advance(1999ms);
  EXPECT_EQ(sendRequests().size(), 1u);
  advance(1ms);
  const auto id = runUntilComplete(sending);
  ASSERT_TRUE(id);
  EXPECT_EQ(sendRequests().size(), 2u);
}

TEST_F(RoomSendingTest, OtherFailuresAreRetriedEverySecondUntilTheDeadline) {
  options.sendTimelineEventTimeout = 15s;
  start();
  // The first answer puts the attempts at half seconds: the one at 14.5 s
  // still gets a successor at 15.5 s, whose failure ends the send.
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(500ms));
  // A hundred failures are more than the send can use up, so it is the deadline that ends it and
  // not a successful answer.
  hs.failNext("PUT", sendPath("t1"), Answer::text(502, "Bad gateway"), 100);
  const auto started = clock.now();
  auto sending = send("one", "t1");
  untilLogged(kRateLimited, 1);
  advance(500ms);
  // Failure n comes at n - 0.5 s: the first at 0.5 s, the fifteenth at 14.5 s. Each must be logged
  // before the clock moves on, or the one second pause would start late and shift the later
  // attempts.
  for (std::size_t failures = 1; failures <= 15; ++failures) {
    untilLogged(kTryAgain, failures);
    EXPECT_FALSE(sending.isDone());
    advance(1s);
  }
  EXPECT_EQ(runUntilComplete(sending), std::nullopt);
  // The 500 ms of the rate limit plus 15 pauses of 1 s. The deadline of 15 s is checked when an
  // attempt fails, so the send ends a little after it.
  EXPECT_EQ(clock.now() - started, 15500ms);
  // One rate limited attempt at 0 s and sixteen bad gateways, at 0.5 s to 15.5 s.
  EXPECT_EQ(sendRequests().size(), 17u);
  EXPECT_EQ(storedEvent("t1")->status, EventStatus::error);
  EXPECT_TRUE(room->sendQueue.empty());
}

TEST_F(RoomSendingTest, FailuresThatEndTheSendAtOnce) {
  // One row for each kind of failure. An empty answer scripts nothing on the server, outcome both
  // drives the future and checks how it ends, and requests is how many PUTs the send may cause.
  struct Case {
    std::string name;
    json content;
    std::optional<Answer> answer;
    std::function<void(async::Future<OptionalId>&)> outcome;
    std::size_t requests;
  };
  // The exception arrives through the future, with no request made: the size is checked before
  // anything is sent.
  const auto throwsTooLarge = [](async::Future<OptionalId>& f) {
    EXPECT_THROW(runUntilComplete(f), matrix::EventTooLarge);
  };
  // Caught by hand rather than with EXPECT_THROW, because the error code is to be checked too.
  // ADD_FAILURE covers a send that completes normally.
  const auto throwsForbidden = [](async::Future<OptionalId>& f) {
    try {
      runUntilComplete(f);
      ADD_FAILURE() << "no failure";
    } catch (const matrix::MatrixException& error) {
      EXPECT_EQ(error.errcode(), "M_FORBIDDEN");
    }
  };
  // This kind of error is not handed to the caller as an exception. The send completes with no id,
  // and the echo's status shows the failure.
  const auto givesNone = [](async::Future<OptionalId>& f) {
    EXPECT_EQ(runUntilComplete(f), std::nullopt);
  };
  // {"body":"…","msgtype":"m.text"} is the body plus 30 bytes.
  const std::vector<Case> cases = {
      {"a body of 60001 bytes", textMessage(std::string(59971, 'x')), std::nullopt, throwsTooLarge,
       0},
      {"a refusal", textMessage("one"),
       StatefulHomeserver::error(403, "M_FORBIDDEN", "Not allowed"), throwsForbidden, 1},
      {"another server error", textMessage("one"),
       StatefulHomeserver::error(400, "M_UNKNOWN", "Something"), givesNone, 1},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A transaction id per case keeps the echoes apart and makes each scripted failure hit its own
    // send.
    const auto txid = "f" + std::to_string(i);
    if (c.answer) hs.failNext("PUT", sendPath(txid), *c.answer);
    // sendRequests() keeps growing over the cases, so each one is measured by the difference.
    const auto before = sendRequests().size();
    Room::SendEventOptions sendOptions;
    sendOptions.txid = txid;
    auto sending = room->sendEvent(c.content, sendOptions);
    c.outcome(sending);
    EXPECT_EQ(sendRequests().size() - before, c.requests);
    const auto echo = storedEvent(txid);
    ASSERT_TRUE(echo);
    // However the send fails, by exception or by an empty result, the echo stays under its
    // transaction id with its content unchanged and the queue is free for the next case.
    EXPECT_EQ(echo->status, EventStatus::error);
    EXPECT_EQ(echo->content, c.content);
    EXPECT_TRUE(room->sendQueue.empty());
  }
}

TEST_F(RoomSendingTest, ARequestThatNeverAnswersFailsAtTheDeadlineAndTheQueueGoesOn) {
  options.sendTimelineEventTimeout = 10s;
  start();
  Answer stalled;
  // The server takes the request and stays silent, so no answer can trigger a retry and the
  // deadline alone has to end the attempt.
  stalled.neverRespond = true;
  hs.failNext("PUT", sendPath("t1"), stalled);
  auto first = send("one", "t1");
  auto second = send("two", "t2");
  untilSendRequests(1);
  // At 9.999 s the send is still open and its echo still says sending. The last millisecond
  // reaches the 10 s deadline exactly.
  advance(9999ms);
  EXPECT_FALSE(first.isDone());
  EXPECT_EQ(storedEvent("t1")->status, EventStatus::sending);
  advance(1ms);
  EXPECT_EQ(runUntilComplete(first), std::nullopt);
  EXPECT_EQ(storedEvent("t1")->status, EventStatus::error);
  // The second was queued all that time, but its own deadline starts with its turn, so the 10 s
  // lost by the first do not count against it.
  const auto id = runUntilComplete(second);
  ASSERT_TRUE(id);
  EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);
  // One request for each send: a request that ran into the deadline is not repeated.
  EXPECT_EQ(sendRequests().size(), 2u);
  EXPECT_TRUE(room->sendQueue.empty());
}

TEST_F(RoomSendingTest, ACancelledSendThatHasNotReachedTheServerStops) {
  start();
  hs.failNext("PUT", sendPath("t1"), StatefulHomeserver::rateLimited(5s));
  auto first = send("one", "t1");
  auto second = send("two", "t2");
  auto third = send("three", "t3");
  untilLogged(kRateLimited, 1);
  // One waits out its rate limit, one waits for its turn.
  runUntilComplete(storedEvent("t2")->cancelSend());
  // Cancelled after t2 on purpose: ending t1 frees the queue, and t2 could then get its turn
  // before its own cancel arrived.
  runUntilComplete(storedEvent("t1")->cancelSend());
  EXPECT_EQ(runUntilComplete(first), std::nullopt);
  EXPECT_EQ(runUntilComplete(second), std::nullopt);
  // The next goes out at once, without waiting for the cancelled one's limit.
  const auto id = runUntilComplete(third);
  ASSERT_TRUE(id);
  // Goes well past the 5 s limit of t1, so a retry left behind by the cancelled send would show up
  // in the bodies below.
  advance(10s);
  std::vector<std::string> bodies;
  for (const auto& request : sendRequests()) {
    bodies.push_back(request.bodyJson()["body"].get<std::string>());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "three"}));
  // A cancelled echo is removed from the store, unlike a failed one, which stays with the status
  // error.
  EXPECT_FALSE(storedEvent("t1"));
  EXPECT_FALSE(storedEvent("t2"));
  EXPECT_TRUE(room->sendQueue.empty());
}

TEST_F(RoomSendingTest, ACancelledSendThatReachedTheServerAnywayIsRedactedThere) {
  start();
  // The server stores the message while its answer is still on the way.
  const auto delivered = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("one"));
  std::optional<PendingReply> answer;
  // The handler keeps the reply open so the test can cancel in between. The order is: request
  // received, send cancelled, answer released.
  hs.on("PUT", sendPath("t1")).replyLater([&](const RecordedRequest&, PendingReply reply) {
    answer = reply;
  });
  auto sending = send("one", "t1");
  runUntil([&] { return answer.has_value(); });
  runUntilComplete(storedEvent("t1")->cancelSend());
  // The answer names the event stored above, just as a server would that accepted the message
  // before the cancel.
  answer->send(Answer::json(200, {{"event_id", delivered}}));
  EXPECT_EQ(runUntilComplete(sending), std::nullopt);

  // Checked right after the send completes and without a sync, so the redaction has reached the
  // server by the time the caller gets its empty result.
  EXPECT_TRUE(hs.event(delivered)["unsigned"].contains("redacted_because"));
  EXPECT_FALSE(storedEvent("t1"));
  // The sync now delivers the message the user cancelled. It must arrive as a redacted event and
  // not bring the text back.
  runUntilComplete(client->oneShotSync());
  const auto synced = storedEvent(delivered);
  ASSERT_TRUE(synced);
  EXPECT_TRUE(synced->redacted());
  EXPECT_TRUE(storedSending().empty());
}

// The store of a run that was killed while its sends were out: the echoes
// still say sending, and the server may have one of them already.
class InterruptedSendTest : public RoomSendingTest {
 protected:
  // Puts an echo into the store without sending anything. It goes through the same fake sync
  // handling as other local updates, with the transaction id as event id and the fake clock's time
  // as its timestamp. That timestamp is why callers advance the clock between echoes whose order
  // matters.
  void storeEcho(const std::string& txid, const std::string& body,
                 const std::shared_ptr<Room>& into = nullptr, json unsignedData = json::object()) {
    // Without an explicit room the echo goes to the fixture's own.
    const auto& target = into ? into : room;
    // The status and the transaction id are written over whatever the caller passed, while other
    // keys such as the file status are kept.
    unsignedData[matrix::kMessageSendingStatusKey] = -1;
    unsignedData["transaction_id"] = txid;
    matrix::MatrixEvent echo(
        "m.room.message", textMessage(body), alice.id, txid,
        std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now()), std::nullopt,
        std::nullopt, unsignedData);
    matrix::JoinedRoomUpdate joined;
    joined.timeline.emplace().events.emplace().push_back(echo);
    matrix::SyncUpdate update;
    update.rooms.emplace().join.emplace().emplace(target->id, joined);
    // Held in a local so that it stays alive until the fake sync has been handled, which keeps the
    // transaction marked as running while its echo is stored.
    const auto running = target->sendQueue.start(txid);
    runUntilComplete(target->_handleFakeSync(update));
  }
  // Another room of alice's, as the client has it after a sync.
  std::shared_ptr<Room> synced(const FakeRoom& fake) {
    // The room was created on the server after the client started, so the client knows it only
    // after this sync. The result can be empty, and callers assert on it.
    runUntilComplete(client->oneShotSync());
    return client->getRoomById(fake.id);
  }
  // The bodies of the sends to this room, in the order the server got them.
  std::vector<std::string> putBodies(const FakeRoom& to) {
    // Every attempt counts here, including repeated ones, while serverBodies shows what the server
    // kept. Comparing both reveals a message that was sent twice even if the server stored it
    // once.
    std::vector<std::string> bodies;
    for (const auto& request : sendRequests(to)) bodies.push_back(request.bodyJson()["body"]);
    return bodies;
  }
  std::vector<std::string> serverBodies(const FakeRoom& of) {
    std::vector<std::string> bodies;
    for (const auto& event : hs.timeline(of)) {
      // The timeline also holds the events that set up the room, which have no body.
      if (event["type"] == "m.room.message") bodies.push_back(event["content"]["body"]);
    }
    return bodies;
  }
  // Simulates a new start of the app on the same database file. The old room and client are
  // released before the file is opened again, and room then points to a new object. Tests holding
  // another Room must reset it first.
  void restart() {
    runUntilComplete(client->dispose());
    room.reset();
    client.reset();
    sqlite = matrix::SqliteDatabase::open(dir.file("account.sqlite"));
    auto store = runUntilComplete(matrix::MatrixSdkDatabase::init("account", sqlite));
    auto restartOptions = options;
    // The new client gets an HTTP client of its own instead of the one in options.
    restartOptions.httpClient = std::make_shared<matrix::SoupHttpClient>();
    client = std::make_shared<matrix::Client>("test", store, restartOptions);
    // Set before init, so that syncs happen when a test asks for them and not on their own.
    client->backgroundSync = false;
    // The arguments are empty, so the session has to come from the store.
    runUntilComplete(client->init(matrix::Client::InitArguments{}));
    room = client->getRoomById(fakeRoom.id);
    // Inside a helper ASSERT_TRUE leaves only the helper, and the calling test would go on.
    ASSERT_TRUE(room);
  }
};

TEST_F(InterruptedSendTest, EchoesLeftSendingAreSentAgainUnderTheirOwnTransactionIds) {
  start();
  // The server has "one" already (the run ended before its answer came);
  // "two" never reached it.
  const auto delivered =
      runUntilComplete(client->sendMessage(room->id, "m.room.message", "t1", textMessage("one")));
  // Reuses the transaction id of the message the server has. When it is sent again, the server
  // recognises the id and answers with the existing event instead of storing a second one.
  storeEcho("t1", "one");
  storeEcho("t2", "two");
  clock.advance(2min);
  restart();
  runUntil([&] { return client->sendsResumed->isDone(); });
  // That the resends have been started does not mean they were answered. The store has no sending
  // echoes left once both are through.
  runUntil([&] { return storedSending().empty(); });

  const auto first = storedEvent(delivered);
  ASSERT_TRUE(first);
  EXPECT_TRUE(isSent(first->status));
  EXPECT_FALSE(storedEvent("t1"));
  EXPECT_FALSE(storedEvent("t2"));
  std::vector<std::string> bodies;
  for (const auto& event : hs.timeline(fakeRoom)) {
    if (event["type"] == "m.room.message") bodies.push_back(event["content"]["body"]);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"})) << "each once on the server";

  // Its copy from a history page is the same message.
  auto timeline = runUntilComplete(room->getTimeline());
  runUntilComplete(client->oneShotSync());
  runUntilComplete(timeline->requestHistory());
  std::size_t shown = 0;
  // Adds 1 for each match, since the comparison is a bool. The sync and the history page can both
  // deliver the event, and the timeline must merge them by id.
  for (const auto& event : timeline->events()) shown += event.eventId == delivered;
  EXPECT_EQ(shown, 1u);
  timeline->cancelSubscriptions();
}

// Killed while this many typed messages were queued behind the first,
// which the server had acknowledged.
class InterruptedSendOrderTest : public InterruptedSendTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedSendOrderTest, GoOutAsTheyWereWrittenAheadOfANewMessage) {
  const int unsent = GetParam();
  start();
  ASSERT_TRUE(runUntilComplete(send("0", "t0")));
  std::vector<std::string> written;
  for (int i = 1; i <= unsent; ++i) {
    // Gives each echo a timestamp of its own, which is what the order of writing can be read from
    // after the restart.
    clock.advance(1s);
    written.push_back(std::to_string(i));
    storeEcho("t" + written.back(), written.back());
    // A file still at its upload is left out, wherever it stands.
    if (i == 2) storeEcho("file", "file", nullptr, {{matrix::kFileSendingStatusKey, "uploading"}});
  }
  clock.advance(2min);
  restart();
  // Typed as soon as the client is up again.
  auto typed = send("new", "t-new");
  ASSERT_TRUE(runUntilComplete(typed));

  auto expected = written;
  // With three unsent messages this gives 0, 1, 2, 3, new. The "0" belongs here although it went
  // out before the restart, because the server outlives the client and keeps its record of
  // requests.
  expected.insert(expected.begin(), "0");
  expected.push_back("new");
  EXPECT_EQ(putBodies(fakeRoom), expected) << "each once, in order";
  EXPECT_EQ(serverBodies(fakeRoom), expected);
  // The count settles at one and not at zero: the echo of the unfinished upload stays as it is.
  runUntil([&] { return storedSending().size() == 1; });
  EXPECT_EQ(storedSending()[0].eventId, "file");
  EXPECT_TRUE(room->sendQueue.empty());
}

// Twenty messages bring ids such as t10, which sorts before t2 as text. Resending by id instead of
// by time would pass with three and fail here.
INSTANTIATE_TEST_SUITE_P(Unsent, InterruptedSendOrderTest, ::testing::Values(3, 20));

TEST_F(InterruptedSendTest, AMessageSentBeforeTheLookUpWaitsForTheInterruptedOnes) {
  start();
  storeEcho("t1", "1");
  storeEcho("t2", "2");
  // As from the room's load: the text is typed before the store is read.
  room->sendQueue.holdForInterruptedSends();
  auto typed = send("new", "t-new");
  // Gives the typed message every chance to slip out before checking that the hold keeps it back.
  pumpEventQueue();
  EXPECT_TRUE(putBodies(fakeRoom).empty());
  // Reads the interrupted sends, lets them go first and then releases the held message.
  runUntilComplete(room->resendInterruptedSends());
  ASSERT_TRUE(runUntilComplete(typed));
  EXPECT_EQ(putBodies(fakeRoom), (std::vector<std::string>{"1", "2", "new"}));
  EXPECT_EQ(serverBodies(fakeRoom), (std::vector<std::string>{"1", "2", "new"}));
}

TEST_F(InterruptedSendTest, EachRoomKeepsItsOwnOrderWhenTheirEchoesInterleave) {
  start();
  const auto otherFake = hs.createRoom(alice);
  auto other = synced(otherFake);
  ASSERT_TRUE(other);
  // The echoes alternate in time: a1 at 1 s, b1 at 2 s, a2 at 3 s and so on. Both rooms use the
  // same bodies, so one expected list serves for both.
  for (const auto* body : {"1", "2", "3"}) {
    clock.advance(1s);
    storeEcho(std::string("a") + body, body);
    clock.advance(1s);
    storeEcho(std::string("b") + body, body, other);
  }
  other.reset();
  clock.advance(2min);
  restart();
  runUntil([&] { return client->sendsResumed->isDone(); });
  runUntil([&] { return putBodies(fakeRoom).size() + putBodies(otherFake).size() == 6; });
  // The server has all six requests by now, but the last answers may still be on their way to the
  // queues.
  runUntil([&] {
    return room->sendQueue.empty() && client->getRoomById(otherFake.id)->sendQueue.empty();
  });

  const std::vector<std::string> expected = {"1", "2", "3"};
  for (const auto& each : {fakeRoom, otherFake}) {
    EXPECT_EQ(putBodies(each), expected) << each.id;
    EXPECT_EQ(serverBodies(each), expected) << each.id;
  }
}

TEST_F(InterruptedSendTest, ARoomWhoseUnsentEchoesCannotBeReadHoldsNoOtherRoom) {
  start();
  const auto otherFake = hs.createRoom(alice);
  auto other = synced(otherFake);
  ASSERT_TRUE(other);
  storeEcho("b1", "1", other);
  clock.advance(1s);
  storeEcho("a1", "1");
  other.reset();
  // The row's key is the room id and the event id joined by a bar. A list where an event object is
  // expected makes reading this room's echoes fail.
  sqlite->execute("UPDATE box_events SET v = '[]' WHERE k = ?", {room->id + "|a1"});
  restart();
  // The broken room is looked up first.
  ASSERT_EQ(client->rooms.front()->id, fakeRoom.id);
  untilLogged("Unable to send again what " + fakeRoom.id + " left unsent", 1);
  runUntil([&] { return putBodies(otherFake).size() == 1; });
  EXPECT_TRUE(putBodies(fakeRoom).empty());
  // Nor does it hold its own later messages.
  ASSERT_TRUE(runUntilComplete(send("new", "t-new")));
  EXPECT_EQ(putBodies(fakeRoom), std::vector<std::string>{"new"});
}

TEST_F(RoomSendingTest, TheServersCopyInALaterSyncReplacesTheEchoAsSynced) {
  start();
  const auto id = runUntilComplete(send("one", "t1"));
  ASSERT_TRUE(id);
  EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);
  EXPECT_FALSE(storedEvent("t1"));

  runUntilComplete(client->oneShotSync());
  const auto synced = storedEvent(*id);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, EventStatus::synced);
  EXPECT_EQ(synced->content, textMessage("one"));
  EXPECT_FALSE(storedEvent("t1"));
  EXPECT_TRUE(storedSending().empty());
  ASSERT_TRUE(room->lastEvent);
  EXPECT_EQ(room->lastEvent->eventId, *id);
  EXPECT_EQ(room->lastEvent->status, EventStatus::synced);
}

TEST_F(RoomSendingTest, WithoutTheEchoNothingIsStoredBeforeTheServersCopy) {
  start();
  hs.failNext("PUT", sendPath("t2"), StatefulHomeserver::error(400, "M_UNKNOWN", "Something"));
  Room::SendEventOptions sendOptions;
  sendOptions.displayPendingEvent = false;
  sendOptions.txid = "t1";
  const auto id = runUntilComplete(room->sendEvent(textMessage("one"), sendOptions));
  ASSERT_TRUE(id);
  sendOptions.txid = "t2";
  EXPECT_EQ(runUntilComplete(room->sendEvent(textMessage("two"), sendOptions)), std::nullopt);
  EXPECT_FALSE(storedEvent("t1"));
  // Even the accepted message is not stored under its server id; that is left to the next sync.
  EXPECT_FALSE(storedEvent(*id));
  // A failed send leaves no echo with an error status either, so the empty result is the caller's
  // only sign of it.
  EXPECT_FALSE(storedEvent("t2"));
}

TEST_F(RoomSendingTest, AnEncryptedRoomSendsNothingAndFailsAtTheDeadline) {
  options.sendTimelineEventTimeout = 3s;
  roomOptions.encrypted = true;
  start();
  ASSERT_TRUE(room->encrypted());
  auto sending = send("secret", "t1");
  // The attempts at 0, 1, 2 and 3 s each log a failure. No roomEventEncryption has been set, so
  // they fail before a request is made and the text does not go out in the clear.
  for (std::size_t failures = 1; failures <= 4; ++failures) {
    untilLogged(kTryAgain, failures);
    advance(1s);
  }
  EXPECT_EQ(runUntilComplete(sending), std::nullopt);
  EXPECT_TRUE(sendRequests().empty());
  const auto echo = storedEvent("t1");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, EventStatus::error);
  EXPECT_EQ(echo->type, "m.room.message");
  EXPECT_EQ(echo->content, textMessage("secret"));
}

// Stands where the Megolm encryption will: wraps the content so the test can
// see what went out, and leaves a relation-only content in the clear.
class WrappingEncryption : public matrix::RoomEventEncryption {
 public:
  std::vector<std::string> rooms;
  bool canEncrypt() const override { return true; }
  async::Future<json> encryptGroupMessagePayload(std::string roomId, json content,
                                                 std::string type) override {
    rooms.push_back(roomId);
    // Content that holds nothing but a relation comes back unchanged, and the send then keeps the
    // original event type.
    if (content.size() == 1 && content.contains("m.relates_to")) return async::Future<json>::value(content);
    return async::Future<json>::value(
        json{{"algorithm", "test"},
             {"ciphertext", json{{"type", type}, {"content", content}}.dump()}});
  }
};

TEST_F(RoomSendingTest, AnEncryptedRoomSendsWhatItsEncryptionGivesAndEchoesTheClearText) {
  roomOptions.encrypted = true;
  start();
  auto encryption = std::make_shared<WrappingEncryption>();
  client->roomEventEncryption = encryption;

  const auto id = runUntilComplete(send("secret", "t1"));
  ASSERT_TRUE(id);
  // The event type is part of the path, so finding the request here shows that it went out as
  // m.room.encrypted. Its own type travels inside the ciphertext.
  const auto encrypted = hs.scripted().requestsTo("PUT", sendPath("t1", "m.room.encrypted"));
  ASSERT_EQ(encrypted.size(), 1u);
  EXPECT_EQ(json::parse(encrypted[0].bodyJson()["ciphertext"].get<std::string>()),
            (json{{"type", "m.room.message"}, {"content", textMessage("secret")}}));
  EXPECT_EQ(encryption->rooms, std::vector<std::string>{room->id});
  const auto echo = storedEvent(*id);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, "m.room.message");
  EXPECT_EQ(echo->content, textMessage("secret"));

  // A reaction holds nothing to hide and keeps its own type.
  Room::SendEventOptions reaction;
  reaction.type = "m.reaction";
  reaction.txid = "t2";
  const json annotation = {
      {"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", *id}, {"key", "+"}}}};
  ASSERT_TRUE(runUntilComplete(room->sendEvent(annotation, reaction)));
  const auto reactions = hs.scripted().requestsTo("PUT", sendPath("t2", "m.reaction"));
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].bodyJson(), annotation);
}

TEST_F(RoomSendingTest, RepliesThreadsAndEditsAddTheirRelations) {
  start();
  // Builds the answered event in memory. The server does not know "$replied", so quotes have to
  // come from the Event passed in.
  const auto replied = [&](json content, std::string sender = "@bob:localhost") {
    return Event(std::move(content), "m.room.message", "$replied", std::move(sender),
                 matrix::timestampFromMilliseconds(1), room);
  };
  // The part of the HTML quote common to all replies. It ends inside the open blockquote, and each
  // case appends the quoted text and the closing tags.
  const std::string reference =
      "<mx-reply><blockquote><a href=\"https://matrix.to/#/" + fakeRoom.id +
      "/$replied\">In reply to</a> <a href=\"https://matrix.to/#/@bob:localhost\">"
      "@bob:localhost</a><br>";
  struct Case {
    std::string name;
    json content;
    Room::SendEventOptions options;
    json expected;
  };
  std::vector<Case> cases;
  {
    Case c{"a reply to a reply quotes only the text after its fallback", textMessage("mine"), {},
           {}};
    // The opening tag is in capitals and the closing one is not, so the old fallback must be found
    // whatever its case. Of the plain body only "answer" remains.
    c.options.inReplyTo = replied({{"msgtype", "m.text"},
                                   {"body", "> <@carl:localhost> old\n> more\n\nanswer"},
                                   {"format", "org.matrix.custom.html"},
                                   {"formatted_body", "<MX-REPLY>old</mx-reply>answer"}});
    c.expected = {{"msgtype", "m.text"},
                  {"body", "> <@bob:localhost> answer\n\nmine"},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", reference + "answer</blockquote></mx-reply>mine"},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$replied"}}}}}};
    cases.push_back(c);
  }
  {
    Case c{"a quoted @room no longer mentions the room", textMessage("me @room\n<b>"), {}, {}};
    c.options.inReplyTo = replied(textMessage("hi @room\n\"a\" & 'b'"));
    // The plain quote gets a zero width space after the @, while the writer's own @room stays
    // intact. In the HTML both texts are escaped and line breaks become br tags.
    c.expected = {{"msgtype", "m.text"},
                  {"body", "> <@bob:localhost> hi @\u200Broom\n> \"a\" & 'b'\n\nme @room\n<b>"},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", reference + "hi @room<br>&quot;a&quot; &amp; &#39;b&#39;"
                                                 "</blockquote></mx-reply>me @room<br>&lt;b&gt;"},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$replied"}}}}}};
    cases.push_back(c);
  }
  {
    Case c{"an edit", textMessage("fixed"), {}, {}};
    c.options.editEventId = "$orig";
    // The outer body with its asterisk is for clients that don't know edits. The others take
    // m.new_content, which has no asterisk.
    c.expected = {{"msgtype", "m.text"},
                  {"body", "* fixed"},
                  {"m.new_content", textMessage("fixed")},
                  {"m.relates_to", {{"event_id", "$orig"}, {"rel_type", "m.replace"}}}};
    cases.push_back(c);
  }
  {
    Case c{"an edit of a rich text", textMessage("fixed"), {}, {}};
    c.content["format"] = "org.matrix.custom.html";
    c.content["formatted_body"] = "<b>fixed</b>";
    c.options.editEventId = "$orig";
    c.expected = c.content;
    // Taken from c.content and not from c.expected, since the new content must not contain itself
    // or the asterisks added next.
    c.expected["m.new_content"] = c.content;
    c.expected["body"] = "* fixed";
    c.expected["formatted_body"] = "* <b>fixed</b>";
    c.expected["m.relates_to"] = {{"event_id", "$orig"}, {"rel_type", "m.replace"}};
    cases.push_back(c);
  }
  {
    Case c{"a thread message after the thread's last event", textMessage("t"), {}, {}};
    c.options.threadRootEventId = "$root";
    c.options.threadLastEventId = "$last";
    c.expected = textMessage("t");
    // The last event is named as replied to just for clients without threads, which is what
    // is_falling_back says.
    c.expected["m.relates_to"] = {{"event_id", "$root"},
                                  {"rel_type", "m.thread"},
                                  {"is_falling_back", true},
                                  {"m.in_reply_to", {{"event_id", "$last"}}}};
    cases.push_back(c);
  }
  {
    Case c{"a thread message without a reply or last event", textMessage("t"), {}, {}};
    c.options.threadRootEventId = "$root";
    c.expected = textMessage("t");
    c.expected["m.relates_to"] = {
        {"event_id", "$root"}, {"rel_type", "m.thread"}, {"is_falling_back", true}};
    cases.push_back(c);
  }
  {
    Case c{"a reply in a thread", textMessage("t"), {}, {}};
    c.options.threadRootEventId = "$root";
    c.options.threadLastEventId = "$last";
    c.options.inReplyTo = replied(textMessage("q"));
    // A real reply takes precedence over the thread's last event: "$last" does not appear, and
    // is_falling_back is false.
    c.expected = {{"msgtype", "m.text"},
                  {"body", "> <@bob:localhost> q\n\nt"},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", reference + "q</blockquote></mx-reply>t"},
                  {"m.relates_to",
                   {{"event_id", "$root"},
                    {"rel_type", "m.thread"},
                    {"is_falling_back", false},
                    {"m.in_reply_to", {{"event_id", "$replied"}}}}}};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = runUntilComplete(room->sendEvent(c.content, c.options));
    ASSERT_TRUE(id);
    // These sends have no fixed transaction id, so the request is found as the latest one and not
    // by its path.
    EXPECT_EQ(sendRequests().back().bodyJson(), c.expected);
    EXPECT_EQ(storedEvent(*id)->content, c.expected);
  }
}

TEST(RoomStripBodyFallbackTest, KeepsWhatFollowsTheFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"> <@a:x> quoted\n> more\n\nanswer\n\nsecond", "answer\n\nsecond"},
      {"plain\n> not a fallback", "plain\n> not a fallback"},
      {"> <@a:x> quoted\n> more\n", ""},
      {"> <@a:x> quoted\nanswer\n> kept", "answer\n> kept"},
  };
  // The quoted lines at the start are cut, plus one empty line after them. Quotes further down and
  // later empty lines stay, and a body made of quotes alone becomes empty.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(Room::_stripBodyFallback(body), expected) << body;
  }
}

}  // namespace
}  // namespace tandrel::testing
