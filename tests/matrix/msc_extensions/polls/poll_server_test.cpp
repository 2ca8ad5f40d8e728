// Starting, answering and ending polls against the StatefulHomeserver, and
// reading the votes back from what the server relates to the poll.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/msc_extensions/polls/poll_event_extension.hpp"
#include "matrix/msc_extensions/polls/poll_room_extension.hpp"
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
using matrix::PollAnswer;
using matrix::PollKind;
using nlohmann::json;
using OptionalId = std::optional<std::string>;
using Responses = std::map<std::string, std::set<std::string>>;

// These names serve twice, as the type of the event and as the key of its block inside the
// content.
constexpr const char* kStart = "org.matrix.msc3381.poll.start";
constexpr const char* kResponse = "org.matrix.msc3381.poll.response";
constexpr const char* kEnd = "org.matrix.msc3381.poll.end";

std::vector<PollAnswer> answers(std::size_t count) {
  std::vector<PollAnswer> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({"id" + std::to_string(i), "Answer " + std::to_string(i)});
  }
  return list;
}

json reference(const std::string& eventId) {
  return {{"rel_type", "m.reference"}, {"event_id", eventId}};
}

// Runs the poll calls as alice, whose client is under test, with bob and carol as further members
// who act on the server directly. What those two send is not among sendRequests(), so the counts
// in the tests cover alice's client alone.
class PollServerTest : public StatefulRoomClientTest {
 protected:
  void SetUp() override {
    // references() asks for the events related to a poll, so the homeserver has to be able to
    // answer that before a test reads votes.
    addRelationsEndpoint(hs);
    start();
    for (auto* user : {&bob, &carol}) {
      hs.invite(fakeRoom, alice, *user);
      hs.join(fakeRoom, *user);
    }
    sync();
    // As when a screen opens the room: its power levels are in memory.
    runUntilComplete(room->postLoad());
  }

  void sync() { runUntilComplete(client->oneShotSync()); }

  // A poll another member started, as the client has it after a sync.
  Event pollOf(const FakeUser& user, std::int64_t maxSelections = 1) {
    // The event is put on the server without passing through the client, even when the user is
    // alice. Starting a poll this way therefore leaves sendRequests() empty.
    const auto id =
        hs.sendEvent(fakeRoom, user, kStart,
                     {{"org.matrix.msc1767.text", "Lunch?\n0. Soup\n1. Salad"},
                      {kStart,
                       {{"kind", "org.matrix.msc3381.poll.disclosed"},
                        {"max_selections", maxSelections},
                        {"question", {{"org.matrix.msc1767.text", "Lunch?"}, {"body", "Lunch?"}}},
                        {"answers",
                         {{{"id", "a"}, {"org.matrix.msc1767.text", "Soup"}},
                          {{"id", "b"}, {"org.matrix.msc1767.text", "Salad"}}}}}}});
    // The client learns of the poll only through a sync, and storedEvent() looks in what the
    // client has stored.
    sync();
    auto event = storedEvent(id);
    EXPECT_TRUE(event);
    return *event;
  }

  // Power levels as the room starts with them, with these changes.
  void setPowerLevels(const json& changes) {
    json levels = room->getState("m.room.power_levels")->content;
    // A merge patch overwrites the keys it names and leaves the others alone. The new state event
    // replaces the old content as a whole, so the full set of levels has to be sent and not just
    // the changes.
    levels.merge_patch(changes);
    hs.sendState(fakeRoom, alice, "m.room.power_levels", "", levels);
    // Brings the new levels to the client, which checks them before it ends somebody else's poll.
    sync();
  }

  // What a timeline's relation index holds for the poll once loaded.
  std::vector<Event> references(const Event& poll) {
    // Each call asks again, so a result taken before a vote does not contain it. The order of the
    // chunk is kept, and it matters: it settles ties between responses and which valid end is
    // found first.
    const auto related = runUntilComplete(
        client->getRelatingEventsWithRelType(room->id, poll.eventId, "m.reference"));
    std::vector<Event> events;
    for (const auto& event : related.chunk) events.push_back(Event::fromMatrixEvent(event, room));
    return events;
  }

  // Fails with exactly this message.
  template <class F>
  void expectFailure(F&& future, const std::string& message) {
    // The poll call is an argument and has already been made when this block is entered. Its
    // failure is caught here only because it arrives through the future; an exception thrown by
    // the call itself would leave the test.
    try {
      runUntilComplete(std::forward<F>(future));
      ADD_FAILURE() << "no failure";
    } catch (const matrix::Exception& error) {
      EXPECT_EQ(error.what(), message);
    }
  }

  // Default member initializers run in the constructor, before SetUp, and after the base class
  // that owns hs. Both users therefore exist when SetUp invites them.
  FakeUser bob = hs.addUser("@bob:localhost", "builder");
  FakeUser carol = hs.addUser("@carol:localhost", "singer");
};

TEST_F(PollServerTest, AStartedPollGoesOutWithItsFallbackTextAndReadsBack) {
  const auto id = runUntilComplete(
      matrix::startPoll(*room, {.question = "Lunch?",
                                .answers = {{"a", "Soup"}, {"b", "Salad"}, {"c", "Soup and salad"}},
                                .kind = PollKind::undisclosed,
                                .maxSelections = 2,
                                .txid = "poll1"}));
  ASSERT_TRUE(id);
  const auto requests = sendRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The transaction id given by the caller becomes part of the request path.
  EXPECT_EQ(requests[0].path, sendPath("poll1", kStart));
  const json expected = {
      {"org.matrix.msc1767.text", "Lunch?\n0. Soup\n1. Salad\n2. Soup and salad"},
      {kStart,
       {{"kind", "org.matrix.msc3381.poll.undisclosed"},
        {"max_selections", 2},
        {"question",
         {{"org.matrix.msc1767.text", "Lunch?"}, {"msgtype", "m.text"}, {"body", "Lunch?"}}},
        {"answers",
         {{{"id", "a"}, {"org.matrix.msc1767.text", "Soup"}},
          {{"id", "b"}, {"org.matrix.msc1767.text", "Salad"}},
          {{"id", "c"}, {"org.matrix.msc1767.text", "Soup and salad"}}}}}}};
  // The fallback text is put together from the question and the answers, one to a line and
  // numbered from 0. This comparison ignores the order of the keys.
  EXPECT_EQ(requests[0].bodyJson(), expected);
  EXPECT_EQ(hs.event(*id)["type"], kStart);

  // The test runs no sync() after the send, so the event is expected in the store as a result of
  // sending it.
  const auto stored = storedEvent(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, kStart);
  const auto content = matrix::parsedPollEventContent(*stored);
  EXPECT_EQ(content.pollStart.kind, PollKind::undisclosed);
  EXPECT_EQ(content.pollStart.answers.size(), 3u);
}

// Twenty is the last count allowed: the poll with 20 answers reaches the server complete, and the
// one with 21 fails.
TEST_F(PollServerTest, MoreThanTwentyAnswersAreRefusedBeforeAnythingIsSent) {
  const auto twenty =
      runUntilComplete(matrix::startPoll(*room, {.question = "Twenty?", .answers = answers(20)}));
  ASSERT_TRUE(twenty);
  ASSERT_EQ(hs.event(*twenty)["content"][kStart]["answers"].size(), 20u);

  expectFailure(matrix::startPoll(
                    *room, {.question = "Twenty-one?", .answers = answers(21), .txid = "too-many"}),
                "Client must not set more than 20 answers in a poll");
  // Gives work that is still waiting a chance to run, so that a request sent late would show up in
  // the count. The one request counted is that of the poll with twenty answers.
  pumpEventQueue();
  EXPECT_EQ(sendRequests().size(), 1u);
  // No echo was shown either.
  EXPECT_FALSE(storedEvent("too-many"));
  // Nothing may stay queued either, or the refused poll could still go out later.
  EXPECT_TRUE(storedSending().empty());
}

TEST_F(PollServerTest, AnswersAreSentUpToTheMaximumAndAnEmptyOneWithdrawsTheVote) {
  const auto poll = pollOf(bob, 2);
  // The length of the list is what counts, not the number of different answers: a, b, a is three
  // entries against a maximum of two, though it names only two answers.
  expectFailure(matrix::answerPoll(poll, {"a", "b", "a"}),
                "Selected more answers than allowed in this poll.");
  pumpEventQueue();
  EXPECT_TRUE(sendRequests().empty());

  // Ids the poll does not have are sent all the same.
  ASSERT_TRUE(runUntilComplete(matrix::answerPoll(poll, {"a", "z"})));
  auto requests = sendRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Segment 6 is the event type, after _matrix, client, v3, rooms, the room id and send. The last
  // segment, the transaction id, is not checked, since none was given here.
  EXPECT_EQ(requests[0].pathSegments()[6], kResponse);
  EXPECT_EQ(requests[0].bodyJson(), json({{"m.relates_to", reference(poll.eventId)},
                                          {kResponse, {{"answers", {"a", "z"}}}}}));
  EXPECT_EQ(matrix::getPollResponses(poll, references(poll)), (Responses{{alice.id, {"a", "z"}}}));

  // In the same millisecond: the later response replaces the earlier.
  ASSERT_TRUE(runUntilComplete(matrix::answerPoll(poll, {})));
  requests = sendRequests();
  // sendRequests() returns all the requests so far, so the second response is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  // The empty list is written out and the key is not left off.
  EXPECT_EQ(requests[1].bodyJson()[kResponse], json({{"answers", json::array()}}));
  EXPECT_EQ(matrix::getPollResponses(poll, references(poll)), (Responses{{alice.id, {}}}));

  // The message has the same wording as the poll's question, so only its type can tell that it is
  // no poll.
  const auto message =
      hs.sendEvent(fakeRoom, bob, "m.room.message", {{"msgtype", "m.text"}, {"body", "Lunch?"}});
  sync();
  const auto notAPoll = storedEvent(message);
  ASSERT_TRUE(notAPoll);
  expectFailure(matrix::answerPoll(*notAPoll, {"a"}), "Event is not a poll.");
  expectFailure(matrix::endPoll(*notAPoll), "Event is not a poll.");
  pumpEventQueue();
  EXPECT_EQ(sendRequests().size(), 2u);
}

TEST_F(PollServerTest, OnlyTheCreatorOrAMemberWhoMayRedactEndsAPoll) {
  // Both polls are started before the levels change, so the later refusal cannot come from how
  // they were made.
  const auto own = pollOf(alice);
  const auto bobs = pollOf(bob);
  // Alice may redact at first: she ends bob's poll.
  ASSERT_TRUE(runUntilComplete(matrix::endPoll(bobs, "end1")));
  auto requests = sendRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, sendPath("end1", kEnd));
  EXPECT_EQ(requests[0].bodyJson(),
            json({{"m.relates_to", reference(bobs.eventId)}, {kEnd, json::object()}}));

  // Once the redaction level is above her, only her own poll.
  setPowerLevels({{"redact", 101}});
  // The level is set through the server and so adds no request. The count stays at one after this
  // refusal, which shows that the right is checked before anything is sent.
  expectFailure(matrix::endPoll(pollOf(carol), "end2"),
                "You can not end a poll created by someone else.");
  pumpEventQueue();
  EXPECT_EQ(sendRequests().size(), 1u);
  // Her own poll ends although the redaction level is still above her: having sent it is enough.
  ASSERT_TRUE(runUntilComplete(matrix::endPoll(own, "end3")));
  EXPECT_EQ(sendRequests().size(), 2u);
}

TEST_F(PollServerTest, VotesCountUntilTheEndEventsMillisecond) {
  const auto poll = pollOf(alice);
  hs.sendEvent(fakeRoom, bob, kResponse,
               {{"m.relates_to", reference(poll.eventId)}, {kResponse, {{"answers", {"a"}}}}});
  // The test runs on a clock that it moves itself. Counted from bob's first vote, carol's end
  // comes at 1 s, alice's end and bob's second vote at 2 s, and carol's vote at 2.001 s.
  clock.advance(1s);
  // Carol may not end alice's poll: her end changes nothing.
  hs.sendEvent(fakeRoom, carol, kEnd,
               {{"m.relates_to", reference(poll.eventId)}, {kEnd, json::object()}});
  // At this point carol's end is the only one there, and the poll still counts as open.
  EXPECT_FALSE(matrix::getPollHasBeenEnded(poll, references(poll)));
  clock.advance(1s);

  runUntilComplete(matrix::endPoll(poll));
  // Bob changes his mind in the very millisecond of the end; carol is late.
  hs.sendEvent(fakeRoom, bob, kResponse,
               {{"m.relates_to", reference(poll.eventId)}, {kResponse, {{"answers", {"b"}}}}});
  clock.advance(1ms);
  hs.sendEvent(fakeRoom, carol, kResponse,
               {{"m.relates_to", reference(poll.eventId)}, {kResponse, {{"answers", {"a"}}}}});

  const auto related = references(poll);
  EXPECT_TRUE(matrix::getPollHasBeenEnded(poll, related));
  // Bob's second vote shares the millisecond of the end and replaces his first, while carol's is
  // one millisecond late and leaves no entry for her. Her refused end, which comes first in time,
  // did not close the poll for bob at 1 s.
  EXPECT_EQ(matrix::getPollResponses(poll, related), (Responses{{bob.id, {"b"}}}));
}

TEST_F(PollServerTest, AMemberWithoutPowerMayEndTheirOwnPoll) {
  const auto poll = pollOf(bob);
  hs.sendEvent(fakeRoom, carol, kEnd,
               {{"m.relates_to", reference(poll.eventId)}, {kEnd, json::object()}});
  // Being a member is not enough: carol neither sent this poll nor has the power to redact.
  EXPECT_FALSE(matrix::getPollHasBeenEnded(poll, references(poll)));
  hs.sendEvent(fakeRoom, bob, kEnd,
               {{"m.relates_to", reference(poll.eventId)}, {kEnd, json::object()}});
  // Both ends refer to the poll now. The search has to pass over carol's and return bob's, which
  // the sender below confirms.
  const auto end = matrix::_getEndPollEvent(poll, references(poll));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->senderId, bob.id);
}

}  // namespace
}  // namespace tandrel::testing
