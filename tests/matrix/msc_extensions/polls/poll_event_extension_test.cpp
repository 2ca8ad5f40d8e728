// Votes and the end of a poll read from the events that refer to it.

#include "matrix/msc_extensions/polls/poll_event_extension.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using Responses = std::map<std::string, std::set<std::string>>;

// powerLevels() gives this user no entry, so the right to end the poll can rest only on having
// sent it.
constexpr const char* kPoller = "@poller:x";
constexpr const char* kCreator = "@creator:x";
constexpr const char* kModerator = "@mod:x";

// The relation type can be changed to build an event that names the poll but does not count as a
// reference to it.
json reference(const std::string& eventId, const std::string& relType = "m.reference") {
  return {{"rel_type", relType}, {"event_id", eventId}};
}

// What one event referring to the poll is.
struct Ref {
  std::string sender;
  // Milliseconds. They decide which response is the current one and whether it came before the
  // end, while the position in the list decides ties.
  std::int64_t ts;
  std::string type;
  json content;
};

// The answers are raw JSON so that a case can also pass entries that are no texts. An empty list
// has to be written as json::array(), because {} would make a null, and that is a different case:
// a response without a list.
Ref vote(const std::string& sender, std::int64_t ts, json answers, const char* to = "$poll") {
  return {sender,
          ts,
          kPollResponseEventType,
          {{"m.relates_to", reference(to)},
           {"org.matrix.msc3381.poll.response", {{"answers", std::move(answers)}}}}};
}

Ref end(const std::string& sender, std::int64_t ts, const char* to = "$poll") {
  return {sender,
          ts,
          kPollEndEventType,
          {{"m.relates_to", reference(to)}, {"org.matrix.msc3381.poll.end", json::object()}}};
}

// Holds one room in memory whose state the tests set directly, and builds the poll and the events
// that refer to it by hand. The tally functions get those events as a plain list, so a test
// controls both their order and their timestamps.
class PollTallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account.client().userID = "@me:x";
    // The sender matters here: without power levels, the creator's rights come from this event.
    state("m.room.create", {{"room_version", "10"}}, kCreator);
  }

  void state(const std::string& type, json content, const std::string& sender = kCreator) {
    room->setState(std::make_shared<Event>(std::move(content), type, "$" + type, sender,
                                           timestampFromMilliseconds(1), room,
                                           Event::Fields{.stateKey = ""}));
  }
  // The moderator has 50 and the creator 100, so a redact level of 50 admits both, and 60 admits
  // only the creator.
  void powerLevels(std::int64_t redact) {
    state("m.room.power_levels",
          {{"users", {{kCreator, 100}, {kModerator, 50}}}, {"redact", redact}});
  }

  // The poll allows one selection, yet a response with three answers is expected back in full
  // below. The tally therefore neither cuts a response to the maximum nor compares it with the
  // known ids.
  Event poll() const {
    return Event({{"org.matrix.msc1767.text", "Lunch?\n0. Soup\n1. Salad"},
                  {"org.matrix.msc3381.poll.start",
                   {{"max_selections", 1},
                    {"question", {{"org.matrix.msc1767.text", "Lunch?"}}},
                    {"answers",
                     {{{"id", "a"}, {"org.matrix.msc1767.text", "Soup"}},
                      {{"id", "b"}, {"org.matrix.msc1767.text", "Salad"}}}}}}},
                 kPollStartEventType, "$poll", kPoller, timestampFromMilliseconds(1), room);
  }
  std::vector<Event> events(const std::vector<Ref>& refs) const {
    std::vector<Event> list;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      // The ids follow the list, $ref0, $ref1 and so on, whatever the timestamps say. That keeps
      // the order in the index and the order in time independent of each other.
      list.emplace_back(refs[i].content, refs[i].type, "$ref" + std::to_string(i), refs[i].sender,
                        timestampFromMilliseconds(refs[i].ts), room);
    }
    return list;
  }

  tandrel::testing::LogCapture logs;
  // The order of these members matters. The database file of the account lies in this directory
  // and the room is built from the account's client, so each is constructed after what it needs
  // and destroyed before it.
  tandrel::testing::TempDir dir;
  tandrel::testing::TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());
};

TEST_F(PollTallyTest, EachVoterCountsWithTheirCurrentResponseUntilTheValidEnd) {
  struct Case {
    const char* name;
    std::vector<Ref> refs;  // in index order
    // A voter whose current response chooses nothing stays in the map with an empty set, unlike
    // somebody who did not respond at all.
    Responses responses;
    bool ended;
  };
  const Case cases[] = {
      {"nothing refers to the poll", {}, {}, false},
      {"a later response replaces an earlier one",
       {vote("@b:x", 5, {"a"}), vote("@c:x", 6, {"b"}), vote("@b:x", 7, {"b"})},
       {{"@b:x", {"b"}}, {"@c:x", {"b"}}},
       false},
      {"an older response further on in the index does not",
       {vote("@b:x", 7, {"b"}), vote("@b:x", 5, {"a"})},
       {{"@b:x", {"b"}}},
       false},
      {"one of the same millisecond further on in the index does",
       {vote("@b:x", 5, {"a"}), vote("@b:x", 5, {"b"})},
       {{"@b:x", {"b"}}},
       false},
      {"an empty answer list withdraws the vote",
       {vote("@b:x", 5, {"a"}), vote("@b:x", 6, json::array())},
       {{"@b:x", {}}},
       false},
      {"several answers and answers the poll does not have",
       {vote("@b:x", 5, {"a", "b", "z"})},
       {{"@b:x", {"a", "b", "z"}}},
       false},
      {"responses at the end's millisecond count, later ones do not",
       {vote("@b:x", 5, {"a"}), end(kPoller, 8), vote("@b:x", 8, {"b"}), vote("@c:x", 9, {"a"}),
        vote("@b:x", 9, {"a"})},
       {{"@b:x", {"b"}}},
       true},
      {"the poll's sender may end it without any power",
       {end(kPoller, 3), vote("@b:x", 4, {"a"})},
       {},
       true},
      {"an end from a member below the redaction level is passed over",
       {end("@b:x", 3), vote("@b:x", 4, {"a"})},
       {{"@b:x", {"a"}}},
       false},
      {"an end from a moderator counts", {end(kModerator, 3), vote("@b:x", 4, {"a"})}, {}, true},
      {"the first valid end in the index counts, not the earliest",
       {end("@b:x", 2), end(kModerator, 10), end(kPoller, 3), vote("@b:x", 9, {"a"})},
       {{"@b:x", {"a"}}},
       true},
      {"events that refer to something else are passed over",
       {vote("@b:x", 5, {"a"}, "$other"),
        end(kPoller, 3, "$other"),
        {"@c:x",
         5,
         kPollResponseEventType,
         {{"m.relates_to", reference("$poll", "m.annotation")},
          {"org.matrix.msc3381.poll.response", {{"answers", {"a"}}}}}}},
       {},
       false},
      {"only responses are votes",
       {{"@b:x",
         5,
         "m.room.message",
         {{"m.relates_to", reference("$poll")},
          {"org.matrix.msc3381.poll.response", {{"answers", {"a"}}}}}}},
       {},
       false},
      {"a response without a list of answers chooses nothing; other entries are dropped",
       {{"@b:x", 5, kPollResponseEventType, {{"m.relates_to", reference("$poll")}}},
        {"@c:x",
         5,
         kPollResponseEventType,
         {{"m.relates_to", reference("$poll")},
          {"org.matrix.msc3381.poll.response", {{"answers", "a"}}}}},
        vote("@d:x", 5, {"a", 1, nullptr})},
       {{"@b:x", {}}, {"@c:x", {}}, {"@d:x", {"a"}}},
       false},
  };
  // The level of 50 makes the moderator's end valid, while @b:x has no entry among the users and
  // stays below it.
  powerLevels(50);
  const auto start = poll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refs = events(c.refs);
    // The same list goes to both functions, ends included, since getPollResponses works out for
    // itself where voting stops. With ends at 2 from @b:x, at 10 from the moderator and at 3 from
    // the poll's sender, the first is refused and the second taken. A vote at 9 thus counts,
    // although a limit of 3 would have dropped it.
    EXPECT_EQ(getPollResponses(start, refs), c.responses);
    EXPECT_EQ(getPollHasBeenEnded(start, refs), c.ended);
  }
}

TEST_F(PollTallyTest, TheRedactionLevelOfTheRoomDecidesWhoMayEndAPoll) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> redact;  // no power levels when absent
    std::string ender;
    bool ended;
  };
  const Case cases[] = {
      {"moderator at the room's level", 50, kModerator, true},
      {"moderator below a raised level", 60, kModerator, false},
      {"admin at a raised level", 100, kCreator, true},
      {"the poll's sender at a raised level", 100, kPoller, true},
      // Without power levels only the room's creator has a level, 100.
      {"no power levels: the creator", std::nullopt, kCreator, true},
      {"no power levels: anybody else", std::nullopt, kModerator, false},
  };
  const auto start = poll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The room is shared by all the cases, so the levels of the case before must go first.
    // Otherwise the cases without power levels would run with the redact level of 100 set just
    // before them.
    room->updateInfo([&](matrix::RoomInfo& info) { info.states.erase("m.room.power_levels"); });
    if (c.redact) powerLevels(*c.redact);
    const auto refs = events({end(c.ender, 3)});
    const auto found = _getEndPollEvent(start, refs);
    EXPECT_EQ(found.has_value(), c.ended);
    // The event itself must come back, not merely some sign that the poll has ended.
    if (found) EXPECT_EQ(found->eventId, refs[0].eventId);
  }
}

TEST_F(PollTallyTest, AnEndWithoutTheRightIsLoggedEachTimeItIsPassedOver) {
  powerLevels(50);
  const auto refs = events({end("@b:x", 3), end("@c:x", 4)});
  // Drops whatever was logged while the room was set up, as the list of warnings is compared as a
  // whole.
  logs.clear();
  // Neither sender has the right, so the search goes on past the first end and logs both in index
  // order. A second call would log them again, which is why only one stands between the clearing
  // and the check.
  EXPECT_FALSE(getPollHasBeenEnded(poll(), refs));
  EXPECT_EQ(logs.titles(Level::warning),
            (std::vector<std::string>{"Ignore poll end event form user without permission @b:x",
                                      "Ignore poll end event form user without permission @c:x"}));
}

}  // namespace
}  // namespace matrix
