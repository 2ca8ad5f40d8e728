/*
 * Checks how an Event is read from a stored row or a server record, how it is written back, and
 * what is derived from it: status, bodies, relations, redaction, membership and the failure of a
 * stale echo. The fixture's tests mostly build events through one helper that completes a short
 * row and ties it to a shared room, then inspect the event or write it out and read it again. Two
 * outputs must agree: the row as a JSON value and the same row written directly as text. The room
 * carries state as well, its last event and its send queue, and the final test changes these step
 * by step, so the order of its checks matters.
 */
#include "matrix/src/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// The members depend on each other in the order declared: the directory gives the account its
// database path, and the account gives the room its client. They are destroyed in reverse, so the
// directory goes last. Reordering them would use a member before it is built.
class EventTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  // Completes a short row with a type and a sender. Since emplace leaves an existing key alone, a
  // case that gives its own type keeps it: a row with only type m.room.member stays a member event
  // and gains the sender @a:x. The row is taken by value, so the caller's copy is unchanged.
  Event read(json row) {
    row.emplace("type", "m.room.message");
    row.emplace("sender", "@a:x");
    return Event::fromJson(row, room);
  }
};

TEST(EventStatusTest, LatestStatusTakesTheHigherValueAndTheSecondOnATie) {
  struct Case {
    EventStatus a, b, expected;
  };
  // Both pairs come in both orders, so the result cannot depend on which argument is the newer
  // one. Sending beats error because its stored value is -1 against -2.
  for (const auto& c :
       std::vector<Case>{{EventStatus::sent, EventStatus::synced, EventStatus::synced},
                         {EventStatus::synced, EventStatus::sent, EventStatus::synced},
                         {EventStatus::error, EventStatus::sending, EventStatus::sending},
                         {EventStatus::sending, EventStatus::error, EventStatus::sending}}) {
    EXPECT_EQ(latestEventStatus(c.a, c.b), c.expected) << toString(c.a) << " " << toString(c.b);
  }
  EXPECT_TRUE(isSent(EventStatus::sent));
  EXPECT_FALSE(isSent(EventStatus::sending));
}

TEST_F(EventTest, StatusComesFromTheRowThenFromUnsignedThenIsSynced) {
  struct Case {
    json row;
    EventStatus expected;
  };
  // The first row carries both sources and they disagree, 0 in the row and -1 in unsigned. Reading
  // it as sent shows that the row's own status wins. The second has only the unsigned value, the
  // third neither.
  const std::vector<Case> cases = {
      {{{"status", 0}, {"unsigned", {{kMessageSendingStatusKey, -1}}}}, EventStatus::sent},
      {{{"unsigned", {{kMessageSendingStatusKey, -2}}}}, EventStatus::error},
      {json::object(), EventStatus::synced},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.row).status, c.expected) << c.row.dump();
  // A record: the status given, else the unsigned one, which it keeps.
  const auto record = record::read<MatrixEvent>(json{{"type", "m.room.message"},
                                                     {"event_id", "$e"},
                                                     {"sender", "@b:x"},
                                                     {"origin_server_ts", 1},
                                                     {"content", json::object()},
                                                     {"unsigned", {{kMessageSendingStatusKey, -2}}}});
  EXPECT_EQ(Event::fromMatrixEvent(record, room).status, EventStatus::error);
  EXPECT_EQ(Event::fromMatrixEvent(record, room).unsignedData, record.unsignedData);
  // An explicit status outranks the -2 that the record still carries in its unsigned data.
  EXPECT_EQ(Event::fromMatrixEvent(record, room, EventStatus::synced).status, EventStatus::synced);
  // In the row itself a bad status is an error, whether it is a string or a number outside the
  // known values. The same oddities inside unsigned data are tolerated, as the next test shows.
  EXPECT_THROW(read({{"status", "1"}}), TypeError);
  EXPECT_THROW(read({{"status", 5}}), TypeError);
  EXPECT_THROW(Event::fromJson({{"type", "m.x"}, {"sender", 3}}, room), TypeError);
}

// Unsigned data is written by the server and other users: nothing odd in it
// may make the event unreadable.
TEST_F(EventTest, OddUnsignedDataReadsAsSyncedAndNotRedacted) {
  // Most of these have the wrong type; 7 is an integer but names no status. They go through both
  // ways in, the server record and the stored row, as both look at the unsigned status.
  const std::vector<json> oddStatus = {"1", 1.5, 7, json::array(), true};
  for (const auto& status : oddStatus) {
    const auto server = record::read<MatrixEvent>(json{{"type", "m.room.message"},
                                                       {"event_id", "$e"},
                                                       {"sender", "@b:x"},
                                                       {"origin_server_ts", 1},
                                                       {"content", {{"body", "hi"}}},
                                                       {"unsigned", {{kMessageSendingStatusKey, status}}}});
    EXPECT_EQ(Event::fromMatrixEvent(server, room).status, EventStatus::synced) << status.dump();
    EXPECT_EQ(read({{"unsigned", {{kMessageSendingStatusKey, status}}}}).status,
              EventStatus::synced)
        << status.dump();
  }

  // Each entry is broken in one place: a sender that is no string, a missing type, a timestamp
  // given as text, and a bad type inside the nested original source. The last one shows that the
  // nested event is checked too.
  const std::vector<json> oddBecause = {
      {{"type", "m.room.redaction"}, {"sender", 3}},
      {{"sender", "@b:x"}},
      {{"type", "m.room.redaction"}, {"sender", "@b:x"}, {"origin_server_ts", "late"}},
      {{"type", "m.room.redaction"}, {"sender", "@b:x"}, {"original_source", {{"type", 1}}}},
  };
  for (const auto& because : oddBecause) {
    const auto event = read({{"content", {{"body", "still here"}}},
                             {"unsigned", {{"redacted_because", because}}}});
    // A redaction that cannot be read counts as none, so the content stays visible. Otherwise
    // body() would answer "Redacted".
    EXPECT_FALSE(event.redacted()) << because.dump();
    EXPECT_EQ(event.body(), "still here") << because.dump();
  }
}

TEST_F(EventTest, StoredRowRoundTripsWithPrevContentAndWithoutEmptyUnsigned) {
  // The row mixes older shapes on purpose: content as JSON text, prev_content beside the content
  // instead of under unsigned, and a room id that differs from the room passed in.
  const auto member = read({{"type", "m.room.member"},
                            {"state_key", "@b:x"},
                            {"event_id", "$e"},
                            {"room_id", "!other:x"},
                            {"origin_server_ts", 5},
                            {"content", R"({"membership":"leave"})"},
                            {"prev_content", {{"membership", "join"}}}});
  EXPECT_EQ(member.unsignedData, json({{"prev_content", {{"membership", "join"}}}}));
  EXPECT_EQ(member.content, json({{"membership", "leave"}})) << "a JSON text payload is decoded";
  EXPECT_EQ(member.roomId, "!r:x") << "the room decides the room id";
  const auto row = member.toJson();
  EXPECT_EQ(row["prev_content"], json({{"membership", "join"}}));
  EXPECT_EQ(row["unsigned"], member.unsignedData);
  // Writing and reading must settle after one pass. The row now holds prev_content both at the top
  // and under unsigned, and reading the two together must not change the result.
  EXPECT_EQ(Event::fromJson(row, room).toJson(), row);

  // Content that does not parse becomes an empty object instead of failing the read, and an empty
  // unsigned object is dropped on writing. The status written is 1, the value of synced, since the
  // row gave none.
  const auto plain =
      read({{"event_id", "$p"}, {"unsigned", json::object()}, {"content", "not json"}});
  EXPECT_FALSE(plain.toJson().contains("unsigned"));
  EXPECT_EQ(plain.content, json::object());
  EXPECT_EQ(plain.toJson()["status"], 1);
}

// A payload stored as text is bounded as the stored member is: what one read
// keeps, the next read of the row it is written to keeps too, and no depth
// exhausts the stack.
TEST_F(EventTest, ATextPayloadIsBoundedAsTheMemberItStandsFor) {
  // An object holding lists, `levels` containers in all.
  const auto nested = [](std::size_t levels) {
    // The object counts as one container and the lists make up the rest, so 3 levels give {"a":
    // [[]]}. The argument must be at least 1, because the subtraction is unsigned and would wrap
    // at 0.
    return R"({"a": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::size_t levels;
    bool kept;
  };
  // The bound is inclusive: exactly kMaxJsonNesting levels are kept, and one more loses the whole
  // payload, not just its innermost part. The last case is deep enough to trouble a parser that
  // recurses without a limit.
  for (const auto& c : std::vector<Case>{{kMaxJsonNesting, true},
                                         {kMaxJsonNesting + 1, false},
                                         {100000, false}}) {
    SCOPED_TRACE(c.levels);
    const auto event = read({{"event_id", "$d"}, {"content", nested(c.levels)}});
    EXPECT_EQ(event.content.contains("a"), c.kept);
    const auto again = Event::fromJson(parseJson(event.toJsonText()), room);
    EXPECT_EQ(again.content, event.content);
  }
}

// The store writes each event of an answer as toJsonText, which must be
// the very text of the row toJson builds.
TEST_F(EventTest, RowTextIsTheTextOfTheRow) {
  // The rows vary which optional members are present, since a text writer has to decide on each of
  // them by itself: state key, redacts, unsigned data, and a prev_content that is there but empty.
  const std::vector<json> rows = {
      {{"event_id", "$plain"}, {"content", {{"body", "hi"}}}},
      {{"event_id", "$s"},
       {"type", "m.room.member"},
       {"state_key", "@b:x"},
       {"origin_server_ts", 1700000000123},
       {"content", {{"membership", "join"}, {"displayname", "B \"quoted\" \u00e9 \u2603\n"}}},
       {"unsigned", {{"prev_content", {{"membership", "invite"}}}, {"age", 5}}}},
      {{"event_id", "$empty-prev"}, {"unsigned", {{"prev_content", json::object()}}}},
      {{"event_id", "$r"}, {"type", "m.room.redaction"}, {"redacts", "$plain"}, {"status", 0}},
      {{"event_id", "$e"}, {"status", -1}, {"unsigned", {{"transaction_id", "t1"}}}},
      {{"event_id", "$nested"},
       {"content", {{"list", {1, 2.5, nullptr, true, "x"}}, {"m.relates_to", {{"rel_type", "m.replace"}}}}}},
  };
  for (const auto& row : rows) {
    const auto event = read(row);
    // The comparison is byte for byte, so the order of the keys counts as well. nlohmann::json
    // keeps object keys sorted, and the text writer has to put its members in that same order.
    EXPECT_EQ(event.toJsonText(), event.toJson().dump()) << row.dump();
  }
  // An event held as the original source is written inside the outer row, so the nested text has
  // to match too.
  auto edited = read(rows[0]);
  edited.originalSource = read(rows[1]);
  EXPECT_EQ(edited.toJsonText(), edited.toJson().dump());

  // Texts with every byte that is escaped, next to others that are not, in
  // runs longer than a word; UTF-8 at its bounds and just past them, which
  // the row refuses as the dump does. As values, keys and ids.
  std::string controls;
  // Collects the 32 control characters from 0 to 31. Appending them one by one keeps the zero
  // byte, which would end a plain string literal early.
  for (char c = 0; c < 0x20; ++c) controls += c;
  // The text with a zero byte is given its length, 3 + 1 + 6 = 10, because construction from the
  // literal alone would stop after "nul".
  const std::vector<std::string> texts = {
      "",
      controls,
      "\x7f\"\\/ end",
      "a\"b\\c\nd\te\u0001",
      "seven.\"eight...\\sixteen..........\n",
      "\xc3\xa9 then \"quote\"",
      "ascii first, then more than a word \xe2\x98\x83 and ascii again after it",
      "\xf0\x9f\x98\x80\n",
      std::string("nul\0inside", 10),
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
      "overlong \xc0\x80",
      "overlong \xc1\xbf",
      "overlong \xe0\x9f\xbf",
      "overlong \xf0\x8f\xbf\xbf",
      "surrogate \xed\xa0\x80",
      "past the last \xf4\x90\x80\x80",
      "no lead \xf5\x80\x80\x80",
      "lone tail \x80 in the middle",
      "cut short \xf0\x9f\x98",
      "cut short \xe2\x98",
      "tail missing \xe2\x41\x42 here",
      std::string(70000, 'x') + "\n\xc3\xa9 after a row larger than most",
  };
  for (const auto& text : texts) {
    // Puts the text in places that are written separately: the state key, a content value, an
    // object key and a key nested in a list. The numbers cover the ends of the signed and unsigned
    // 64-bit ranges, an exponent, a negative zero and a fraction, whose spelling must match as
    // well.
    auto event = read({{"event_id", "$t"},
                       {"state_key", text},
                       {"content", {{"body", text}, {text, {text, {{text, 1}}}}, {"e", json::array()}}},
                       {"unsigned",
                        {{"n",
                          {-5, 0, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::uint64_t>::max(), 1.5e300, -0.0, 0.1, false}}}}});
    event.senderId = text;
    event.eventId = text;
    // Stays empty when dump() refuses the text. The dump thus decides what is expected for each
    // text, and the list needs no flag saying which entries are valid.
    std::optional<std::string> dumped;
    try {
      dumped = event.toJson().dump();
    } catch (const json::type_error&) {
    }
    if (!dumped) {
      // The failure message shows the text as binary, since dumping it as a JSON string would
      // throw again.
      EXPECT_THROW(event.toJsonText(), json::type_error) << json::binary({text.begin(), text.end()});
      continue;
    }
    EXPECT_EQ(event.toJsonText(), *dumped) << json(text).dump();
    // Equal text is not enough: it must also parse and read back to an event with the same row.
    EXPECT_EQ(Event::fromJson(json::parse(event.toJsonText()), room).toJson(), event.toJson());
  }

  // Every event of a real answer.
  const auto answer =
      json::parse(tandrel::testing::readFile(tandrel::testing::fixturePath("sync-heavy-limit10.json")));
  // Counts the compared events, so that a fixture with few events or another layout cannot pass by
  // comparing next to nothing.
  std::size_t seen = 0;
  for (const auto& [roomId, update] : answer["rooms"]["join"].items()) {
    for (const auto& section : {"state", "timeline"}) {
      // A room in the answer may lack either section, and a section may lack its events; both
      // count as empty.
      if (!update.contains(section)) continue;
      for (const auto& row : update[section].value("events", json::array())) {
        const auto event = Event::fromMatrixEvent(record::read<MatrixEvent>(row), room);
        ASSERT_EQ(event.toJsonText(), event.toJson().dump()) << row.dump();
        ++seen;
      }
    }
  }
  EXPECT_GT(seen, 1000u);

  // Text that is no UTF-8 is refused as the row's dump refuses it, in the
  // content and in a member written as text.
  auto broken = read({{"event_id", "$broken"}, {"content", {{"body", "cut \xc3"}}}});
  EXPECT_THROW(broken.toJson().dump(), json::type_error);
  EXPECT_THROW(broken.toJsonText(), json::type_error);
  auto brokenSender = read(rows[0]);
  brokenSender.senderId = "\xed\xa0\x80";
  EXPECT_THROW(brokenSender.toJsonText(), json::type_error);
}

TEST_F(EventTest, ARedactionNamesItsTargetByItsOwnFieldElseByItsContent) {
  struct Case {
    json row;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"redacts", "$top"}, {"content", {{"redacts", "$inner"}}}}, "$top"},
      {{{"content", {{"redacts", "$inner"}}}}, "$inner"},
      {{{"content", {{"redacts", 5}}}}, std::nullopt},
      {{{"content", json::object()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = c.row;
    // Set before read(), which would otherwise fill in m.room.message. The top-level field wins
    // over the content, and a target that is no string, such as 5, counts as absent.
    row["type"] = "m.room.redaction";
    EXPECT_EQ(read(row).redactedEventId(), c.expected) << c.row.dump();
  }
}

TEST_F(EventTest, BodiesAndRelations) {
  // An empty body is treated like a missing one and gives the placeholder that names the type.
  EXPECT_EQ(read({{"content", {{"body", ""}}}}).body(),
            "Unknown message format of type \"m.room.message\"");
  const auto rich = read({{"content",
                           {{"body", "fallback"},
                            {"format", "org.matrix.custom.html"},
                            {"formatted_body", "<b>bold</b> text"}}}});
  EXPECT_TRUE(rich.isRichMessage());
  // The plain text is derived from the HTML, with bold turned into asterisks, and not from the
  // "fallback" body.
  EXPECT_EQ(rich.plaintextBody(), "**bold** text");

  const auto thread = read({{"content",
                             {{"m.relates_to",
                               {{"rel_type", "m.thread"},
                                {"event_id", "$root"},
                                {"is_falling_back", true},
                                {"m.in_reply_to", {{"event_id", "$last"}}}}}}}});
  EXPECT_EQ(thread.relationshipType(), "m.thread");
  EXPECT_EQ(thread.relationshipEventId(), "$root");
  EXPECT_EQ(thread.inReplyToEventId(), "$last");
  // The reply inside this thread is marked as falling back. By default it is still reported;
  // passing false leaves such replies out, so nothing remains here.
  EXPECT_EQ(thread.inReplyToEventId(false), std::nullopt);
  EXPECT_EQ(read({{"content", {{"m.relates_to", "x"}}}}).relationshipType(), std::nullopt);
  EXPECT_TRUE(thread.hasRelationshipType("m.thread"));
  EXPECT_FALSE(thread.hasRelationshipType("m.replace"));
  for (const nlohmann::json& odd :
       {nlohmann::json("x"), nlohmann::json{{"rel_type", 1}}, nlohmann::json::object()}) {
    EXPECT_FALSE(read({{"content", {{"m.relates_to", odd}}}}).hasRelationshipType("m.thread"))
        << odd.dump();
  }

  const auto echo = read({{"event_id", "$server"}, {"unsigned", {{"transaction_id", "txn"}}}});
  // Once the server has assigned an id, the echo is still found by the transaction id in its
  // unsigned data. An absent id matches nothing.
  EXPECT_TRUE(echo.matchesEventOrTransactionId("txn"));
  EXPECT_TRUE(echo.matchesEventOrTransactionId("$server"));
  EXPECT_FALSE(echo.matchesEventOrTransactionId(std::nullopt));
}

TEST_F(EventTest, RedactionKeepsOnlyTheKeysOfTheType) {
  struct Case {
    const char* type;
    json content;
    json kept;
  };
  // Three degrees of loss: power levels drop only notifications, a member event keeps its
  // membership but not the name, and a message keeps nothing.
  const std::vector<Case> cases = {
      {"m.room.power_levels",
       {{"users", {{"@a:x", 100}}}, {"notifications", {{"room", 50}}}, {"ban", 50}},
       {{"users", {{"@a:x", 100}}}, {"ban", 50}}},
      {"m.room.member", {{"membership", "join"}, {"displayname", "A"}}, {{"membership", "join"}}},
      {"m.room.message", {{"body", "secret"}}, json::object()},
  };
  const auto redaction =
      read({{"type", "m.room.redaction"}, {"event_id", "$red"}, {"redacts", "$e"}});
  for (const auto& c : cases) {
    // The event starts with unsigned data and an original source, both of which could still reveal
    // what was redacted, so their removal can be seen below.
    auto event = read({{"type", c.type},
                       {"event_id", "$e"},
                       {"state_key", ""},
                       {"content", c.content},
                       {"unsigned", {{"transaction_id", "t"}, {"prev_content", {{"a", 1}}}}},
                       {"original_source",
                        {{"type", "m.room.encrypted"},
                         {"content", json::object()},
                         {"sender", "@a:x"},
                         {"event_id", "$e"},
                         {"origin_server_ts", 1}}}});
    event.setRedactionEvent(redaction);
    EXPECT_EQ(event.content, c.kept) << c.type;
    // The unsigned data is replaced and not merged: the transaction id and the previous content
    // are gone, and only the redaction's own row remains.
    EXPECT_EQ(event.unsignedData, json({{"redacted_because", redaction.toJson()}}));
    EXPECT_FALSE(event.originalSource);
    EXPECT_TRUE(event.redacted());
    EXPECT_EQ(event.body(), "Redacted");
  }
}

TEST_F(EventTest, MemberEventAsUser) {
  // The unknown membership becomes join, and a joined member does not borrow the name from the
  // previous content, so "Bee" is not used here.
  const auto user = read({{"type", "m.room.member"},
                          {"state_key", "@b:x"},
                          {"content", {{"membership", "kick"}}},
                          {"prev_content", {{"displayname", "Bee"}}}})
                        .asUser();
  EXPECT_EQ(user.id(), "@b:x");
  EXPECT_EQ(user.membership(), Membership::join) << "an unknown membership reads as join";
  EXPECT_EQ(user.displayName(), std::nullopt);
  const auto left = read({{"type", "m.room.member"},
                          {"state_key", "@b:x"},
                          {"content", {{"membership", "leave"}}},
                          {"prev_content", {{"displayname", "Bee"}}}})
                        .asUser();
  EXPECT_EQ(left.displayName(), "Bee") << "a member who left keeps the previous name";
  // Without a state key there is no user id to build from, so the call throws.
  EXPECT_THROW(read({{"type", "m.room.member"}}).asUser(), std::logic_error);
}

TEST_F(EventTest, AStaleEchoIsReportedOnlyWhenItsSendIsOver) {
  // Installed before the time is read, so that the ages below are measured against a clock that
  // stands still and the limit can be hit exactly.
  tandrel::async::ScopedFakeClock clock;
  const auto now =
      millisecondsSinceEpoch(std::chrono::time_point_cast<std::chrono::milliseconds>(clock->now()));
  const auto echo = [&](std::int64_t ageMs) {
    return read({{"event_id", "txn1"},
                 {"origin_server_ts", now - ageMs},
                 {"status", -1},
                 {"unsigned", {{"transaction_id", "txn1"}}}});
  };
  // Old enough at 61 seconds and with no send running, so only the missing last event holds the
  // report back. The steps below lift one condition at a time.
  EXPECT_FALSE(echo(61'000).staleEchoFailure()) << "a room without last event";

  room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = read({{"event_id", "$last"}}); });
  EXPECT_FALSE(echo(60'000).staleEchoFailure()) << "not older than the timeout";
  // The send counts as running while this handle is held; resetting it ends the send and lifts the
  // last condition.
  auto running = room->sendQueue.start("txn1");
  EXPECT_FALSE(echo(61'000).staleEchoFailure()) << "its send is still running";
  running.reset();

  // The failure is returned as a sync update that holds the one event under its room, with -2, the
  // error status, in the unsigned data in place of sending.
  const auto update = echo(61'000).staleEchoFailure();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->nextBatch, "");
  const auto& events = *update->rooms->join->at("!r:x").timeline->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*events[0].unsignedData)[kMessageSendingStatusKey], -2);
  EXPECT_EQ(echo(61'000).status, EventStatus::sending) << "the event itself stays sending";
}

}  // namespace
}  // namespace matrix
