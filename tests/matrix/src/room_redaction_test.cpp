// Redactions, sending failed echoes again and cancelling unsent ones, against
// the StatefulHomeserver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_relations.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Event;
using matrix::EventStatus;
using matrix::Room;
using nlohmann::json;
using OptionalId = std::optional<std::string>;

// Fixture for redacting, resending and cancelling against a homeserver that keeps its events. The
// helpers work out the exact paths and transaction ids the client will use, so tests can script a
// failure for one request in advance and afterwards compare the recorded requests in order.
class RoomRedactionTest : public StatefulRoomClientTest {
 protected:
  void SetUp() override {
    // Added before start(), so the relations endpoint that edits are looked up on is there by the
    // time the client runs.
    addRelationsEndpoint(hs);
    start();
  }
  // The requests of this method whose path has this segment.
  std::vector<RecordedRequest> requestsWith(const std::string& method, const std::string& segment) {
    // Returns copies in the order the requests arrived, which the tests on request order rely on.
    std::vector<RecordedRequest> found;
    for (const auto& request : hs.scripted().requests()) {
      // Whole path segments are compared, so "redact" does not match an id that merely contains
      // the word.
      const auto segments = request.pathSegments();
      if (request.method == method &&
          std::find(segments.begin(), segments.end(), segment) != segments.end()) {
        found.push_back(request);
      }
    }
    return found;
  }
  std::string redactPath(const std::string& eventId, const std::string& txid) const {
    // The ids are escaped for use in a path, as the result is compared with the raw path of a
    // request.
    return "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/redact/" +
           matrix::pathSegment(eventId) + "/" + matrix::pathSegment(txid);
  }
  // The transaction id the client makes next.
  std::string nextTxid(int ahead = 1) const {
    // The id is made of the client's counter and the fake clock. With the counter at 4, ahead = 1
    // gives "test-5-" plus the milliseconds and ahead = 0 gives the id made last. The result holds
    // only while the clock stands still and no other id is made in between.
    return "test-" + std::to_string(client->transactionCounter + ahead) + "-" +
           std::to_string(std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now())
                              .time_since_epoch()
                              .count());
  }
  // An event of alice and two edits of it on the server.
  std::vector<std::string> eventWithTwoEdits() {
    // The original comes first in the result, so ids[0] is the event and ids[1] and ids[2] are its
    // edits in the order they were sent.
    const auto original = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("one"));
    std::vector<std::string> ids{original};
    for (const auto* body : {"two", "three"}) {
      auto edit = textMessage(std::string("* ") + body);
      edit["m.new_content"] = textMessage(body);
      // Both edits point at the original; the second does not point at the first.
      edit["m.relates_to"] = {{"event_id", original}, {"rel_type", "m.replace"}};
      ids.push_back(hs.sendEvent(fakeRoom, alice, "m.room.message", edit));
    }
    return ids;
  }
  // A send that the server refuses, leaving a failed echo.
  Event failedEcho(const std::string& txid, const std::string& type, const json& content) {
    // The failure is tied to the exact path, so it has to be set before sending and with the same
    // transaction id and type as in the options.
    hs.failNext("PUT", sendPath(txid, type), StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
    Room::SendEventOptions options;
    options.txid = txid;
    options.type = type;
    // A refused send is reported as an empty id and not as an exception.
    EXPECT_EQ(runUntilComplete(room->sendEvent(content, options)), std::nullopt);
    // The server gave no event id, so the echo is still stored under its transaction id.
    auto echo = storedEvent(txid);
    EXPECT_TRUE(echo);
    EXPECT_EQ(echo->status, EventStatus::error);
    return *echo;
  }
};

TEST_F(RoomRedactionTest, ARedactionWithoutEditsIsOneRequest) {
  const auto id = hs.sendEvent(fakeRoom, alice, "m.room.message", textMessage("one"));
  const auto redaction = runUntilComplete(room->redactEvent(id, {.reason = "spam"}));
  ASSERT_TRUE(redaction);
  const auto requests = requestsWith("PUT", "redact");
  ASSERT_EQ(requests.size(), 1u);
  // With no txid in the options the id is "msg" followed by the time. The fake clock has not moved
  // since the call, so the same number can be worked out here.
  EXPECT_EQ(
      requests[0].pathSegments().back(),
      "msg" + std::to_string(std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now())
                                 .time_since_epoch()
                                 .count()));
  EXPECT_EQ(requests[0].bodyJson(), json({{"reason", "spam"}}));
  EXPECT_TRUE(hs.event(id)["unsigned"].contains("redacted_because"));
}

TEST_F(RoomRedactionTest, AllEditsInOneRequestWhereTheServerSupportsIt) {
  // The edits are left to the server only if it announces this unstable feature.
  hs.on("GET", "/_matrix/client/versions")
      .reply(200, {{"versions", {"v1.11"}}, {"unstable_features", {{"org.matrix.msc3912", true}}}});
  const auto ids = eventWithTwoEdits();
  runUntilComplete(
      room->redactEvent(ids[0], {.reason = "oops", .txid = "r1", .redactAllEdits = true}));
  const auto requests = requestsWith("PUT", "redact");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, redactPath(ids[0], "r1"));
  // with_rel_types tells the server to redact the m.replace relations along with the event.
  EXPECT_EQ(requests[0].bodyJson(), json({{"reason", "oops"}, {"with_rel_types", {"m.replace"}}}));
  // With the server doing the work, the client has no need to look up the edits.
  EXPECT_TRUE(requestsWith("GET", "relations").empty());
}

TEST_F(RoomRedactionTest, WithoutServerSupportEachEditIsRedactedFirst) {
  const auto ids = eventWithTwoEdits();
  // The first edit's redaction is rate limited once and sent again after the wait.
  const auto firstEditTxid = nextTxid(1);
  // Only the next request to this path fails, so the second attempt gets through. The id was
  // worked out before the call below, which moves the counter on.
  hs.failNext("PUT", redactPath(ids[1], firstEditTxid), StatefulHomeserver::rateLimited(1500ms));
  // Not awaited yet: the redaction is going to wait on the fake clock, which only this test moves.
  auto redacting = room->redactEvent(ids[0], {.txid = "r1", .redactAllEdits = true});
  // The clock may move only after the client has met the rate limit, or the wait would start from
  // a later time.
  untilLogged("Ratelimited while redacting an edit", 1);
  clock.advance(1499ms);
  pumpEventQueue();
  // One millisecond short of the 1500 there is still just the refused request.
  EXPECT_EQ(requestsWith("PUT", "redact").size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(runUntilComplete(redacting));

  ASSERT_EQ(requestsWith("GET", "relations").size(), 1u);
  std::vector<std::string> paths;
  for (const auto& request : requestsWith("PUT", "redact")) paths.push_back(request.path);
  // The repeat uses the same transaction id as the refused request. The second edit's id was made
  // after the wait, so it carries the present clock time and is the last one counted, hence
  // nextTxid(0). The original comes last, under the id the caller chose.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       redactPath(ids[1], firstEditTxid), redactPath(ids[1], firstEditTxid),
                       redactPath(ids[2], nextTxid(0)), redactPath(ids[0], "r1")}));
  for (const auto& id : ids) EXPECT_TRUE(hs.event(id)["unsigned"].contains("redacted_because"));
}

TEST_F(RoomRedactionTest, AFailedEditRedactionLeavesTheEventAlone) {
  const auto ids = eventWithTwoEdits();
  // A 403 is not a rate limit, so it is passed on and not tried again.
  hs.failNext("PUT", redactPath(ids[1], nextTxid(1)),
              StatefulHomeserver::error(403, "M_FORBIDDEN", "No"));
  EXPECT_THROW(runUntilComplete(room->redactEvent(ids[0], {.redactAllEdits = true})),
               matrix::MatrixException);
  // The first edit's failure ends the run: neither the second edit nor the original is asked for.
  EXPECT_EQ(requestsWith("PUT", "redact").size(), 1u);
  EXPECT_FALSE(hs.event(ids[0])["unsigned"].contains("redacted_because"));
}

TEST_F(RoomRedactionTest, AFailedEchoIsSentAgainWithItsTypeAndContentUnderItsTransactionId) {
  struct Case {
    std::string name;
    std::string type;
    json content;
  };
  // Carries the quoted fallback text in its body, which has to go out unchanged when the reply is
  // sent again.
  json reply = textMessage("> <@bob:localhost> q\n\nanswer");
  reply["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$q"}}}};
  const std::vector<Case> cases = {
      {"a reply", "m.room.message", reply},
      {"a reaction",
       "m.reaction",
       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$e"}, {"key", "+1"}}}}},
      {"a sticker", "m.sticker", {{"body", "cat"}, {"url", "mxc://localhost/cat"}}},
      {"an uploaded image",
       "m.room.message",
       {{"msgtype", "m.image"}, {"body", "a.png"}, {"url", "mxc://localhost/a"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A transaction id of its own for each case, f0 to f3, keeps their echoes and scripted
    // failures apart.
    const auto txid = "f" + std::to_string(i);
    const auto failed = failedEcho(txid, c.type, c.content);
    const auto id = runUntilComplete(failed.sendAgain());
    ASSERT_TRUE(id);
    const auto request = sendRequests().back();
    // The path holds the old transaction id and the event's own type, so a sticker is not sent as
    // a message.
    EXPECT_EQ(request.path, sendPath(txid, c.type));
    EXPECT_EQ(request.bodyJson(), c.content);
    EXPECT_FALSE(storedEvent(txid)) << "the new echo replaced the failed one";
    EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);

    // Only a failed event is sent again.
    const auto requests = sendRequests().size();
    // The event is sent by now, so sending it again gives no id and the number of requests stays
    // the same.
    EXPECT_EQ(runUntilComplete(storedEvent(*id)->sendAgain()), std::nullopt);
    EXPECT_EQ(sendRequests().size(), requests);
  }
}

TEST_F(RoomRedactionTest, CancellingTheLastEventLeavesItRedactedInTheRoomList) {
  const auto failed = failedEcho("t1", "m.room.message", textMessage("oops"));
  ASSERT_TRUE(room->lastEvent);
  // The failed echo is the newest event of the room, known by its transaction id, so cancelling
  // has to deal with the room list too.
  ASSERT_EQ(room->lastEvent->eventId, "t1");
  std::vector<std::string> cancelled;
  const auto subscription = client->cancelledSendStream.stream().listen(
      [&](const std::string& id) { cancelled.push_back(id); });

  runUntilComplete(failed.cancelSend());
  // The cancelled id arrives through a stream, whose listeners run only when the event queue is
  // pumped.
  pumpEventQueue();
  // The echo leaves both the storage and the list of events being sent, while the room's last
  // event keeps a redacted form of it.
  EXPECT_FALSE(storedEvent("t1"));
  EXPECT_TRUE(storedSending().empty());
  ASSERT_TRUE(room->lastEvent);
  EXPECT_EQ(room->lastEvent->eventId, "t1");
  EXPECT_TRUE(room->lastEvent->redacted());
  // The redaction is made up locally, with an id derived from the transaction id.
  EXPECT_EQ(room->lastEvent->redactedBecause()->eventId, "t1_cancel_send");
  EXPECT_FALSE(room->lastEvent->content.contains("body"));
  EXPECT_EQ(cancelled, std::vector<std::string>{"t1"});
  EXPECT_TRUE(requestsWith("PUT", "redact").empty()) << "nothing reaches the server";

  const auto id = runUntilComplete(room->sendEvent(textMessage("sent")));
  try {
    runUntilComplete(storedEvent(*id)->cancelSend());
    ADD_FAILURE() << "a sent event was cancelled";
  } catch (const matrix::Exception& error) {
    // Once the server has accepted the event, cancelling throws and the stored event stays.
    EXPECT_STREQ(error.what(), "Can only delete events which are not sent yet!");
  }
  EXPECT_TRUE(storedEvent(*id));
}

}  // namespace
}  // namespace tandrel::testing
