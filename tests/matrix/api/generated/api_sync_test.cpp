/*
 * Drives the generated Matrix client operations for syncing, paging, state, sending, redacting,
 * receipts and typing against a fake homeserver, and checks the exact request text as well as the
 * value read from the answer. The fixture supplies the server and the client. A test registers a
 * route with its canned answer, runs the returned future to its end, and then looks at the result,
 * the exception or the route's call count. The larger tests are tables whose rows pair a request
 * or malformed answer with the call that triggers it. The last two tests need no server: they pin
 * the JSON text of filters and the wire names of enumerations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/generated/model/membership.hpp"
#include "matrix/api/generated/model/receipt_type.hpp"
#include "matrix/api/generated/model/thumbnail_method.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tandrel::testing::EndpointCase;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// Identifiers with every character that could change which endpoint is
// called, and how each must arrive: one escaped segment.
const std::string kRoom = "!room/a?b#c%d e\xc3\xa9:example.org";
// The "!" stays literal while ":" is escaped. The "%" of the raw id becomes %25, so the "d" after
// it cannot be read as part of an escape, and "é" is escaped as its two UTF-8 bytes, %C3%A9.
const std::string kRoomPath = "/_matrix/client/v3/rooms/!room%2Fa%3Fb%23c%25d%20e%C3%A9%3Aexample.org";
const std::string kEvent = "$ev/1?x";
const std::string kEventSegment = "%24ev%2F1%3Fx";
const std::string kUser = "@al ice/x:example.org";
const std::string kUserSegment = "%40al%20ice%2Fx%3Aexample.org";

// Gives an event with the full set of fields the client reads, so a test can break exactly one of
// them. The row "one event without sender" further down shows that leaving out a field makes
// reading fail.
json event(const std::string& id, const std::string& type = "m.room.message",
           json content = {{"body", "hi"}, {"msgtype", "m.text"}}) {
  return {{"type", type}, {"content", std::move(content)}, {"sender", "@a:example.org"},
          {"event_id", id}, {"origin_server_ts", 1700000000000}};
}

// Adds the state key, which plain events from event() lack. It is the user the membership is
// about, and can differ from the sender, which event() fixes to "@a:example.org".
json member(const std::string& userId, const std::string& membership) {
  json e = event("$m-" + userId, "m.room.member", {{"membership", membership}});
  e["state_key"] = userId;
  return e;
}

// Reduces events to their ids so that one vector comparison checks count, order and identity
// together.
std::vector<std::string> ids(const std::vector<MatrixEvent>& events) {
  std::vector<std::string> result;
  for (const auto& e : events) result.push_back(e.eventId);
  return result;
}

// Adds nothing to the base fixture and only gives these tests their own suite name.
class ApiSyncTest : public tandrel::testing::MatrixApiFixture {};

TEST_F(ApiSyncTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  // sync() takes its filter as one string, which may be a stored filter's id, like "7" below, or
  // the filter's JSON text, like this one. The row that uses it captures a copy, and the expected
  // query is this text percent-encoded, with "{" as %7B and "," as %2C.
  const std::string archiveFilter =
      record::write(Filter{
                        .room = {.includeLeave = true, .state = {.lazyLoadMembers = true}, .timeline = StateFilter{.limit = 10}}})
          .dump();
  // Bodies and queries are compared as text, so the order of keys and parameters matters in these
  // rows. A row's lambda both makes the call and checks the result, because the operations return
  // different types.
  const std::vector<EndpointCase> cases = {
      {.name = "sync without arguments",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/sync",
       .rawQuery = "",
       .answer = {{"next_batch", "s1"}},
       .call = [](MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.sync({})).nextBatch, "s1"); }},
      {.name = "sync with every argument",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/sync",
       .rawQuery = "filter=7&since=s1&set_presence=unavailable&timeout=30000",
       .answer = {{"next_batch", "s2"},
                  {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", {event("$1")}}, {"limited", false}}}}}}}}}},
       .call =
           [](MatrixApi& api) {
             // The arguments follow the declaration order of the fields, as designated
             // initializers must, while the query has its own order: filter, since, set_presence,
             // timeout. The 30s arrive as milliseconds, timeout=30000.
             const auto update = runUntilComplete(
                 api.sync({.filter = "7", .setPresence = PresenceType::unavailable, .timeout = 30s, .since = "s1"}));
             EXPECT_EQ(update.nextBatch, "s2");
             // A failed ASSERT leaves only this lambda, not the whole test. That is enough here,
             // since it keeps the lines below from dereferencing an empty optional.
             ASSERT_TRUE(update.rooms && update.rooms->join);
             const auto& timeline = update.rooms->join->at(kRoom).timeline;
             ASSERT_TRUE(timeline && timeline->events);
             EXPECT_EQ(ids(*timeline->events), (std::vector<std::string>{"$1"}));
           }},
      {.name = "sync with the archive filter inline, as one query value",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/sync",
       .rawQuery = "filter=%7B%22room%22%3A%7B%22include_leave%22%3Atrue%2C%22state%22%3A%7B%22lazy_load_members%22%3A"
                   "true%7D%2C%22timeline%22%3A%7B%22limit%22%3A10%7D%7D%7D&timeout=0",
       .answer = {{"next_batch", "s3"}},
       .call = [archiveFilter](MatrixApi& api) { runUntilComplete(api.sync({.filter = archiveFilter, .timeout = 0ms})); }},
      {.name = "define filter",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/user/" + kUserSegment + "/filter",
       .body = R"({"room":{"state":{"lazy_load_members":true}}})",
       .answer = {{"filter_id", "f1"}},
       .call =
           [](MatrixApi& api) {
             // The result is the bare id taken out of "filter_id", not the answer object. Only the
             // member that was set appears in the body, apart from the room and state objects that
             // enclose it.
             EXPECT_EQ(runUntilComplete(api.defineFilter(kUser, Filter{.room = {.state = {.lazyLoadMembers = true}}})),
                       "f1");
           }},
      {.name = "room messages without a token to start from",
       .method = "GET",
       .rawPath = kRoomPath + "/messages",
       .rawQuery = "dir=b&limit=30&filter=%7B%22lazy_load_members%22%3Atrue%7D",
       .answer = {{"chunk", {event("$2"), event("$1")}}, {"start", "t0"}, {"end", "t1"}, {"state", {member("@a:example.org", "join")}}},
       .call =
           [](MatrixApi& api) {
             // The filter goes in as finished JSON text and the limit as a plain number. With no
             // token passed, the query has no "from" at all rather than an empty one.
             const auto page = runUntilComplete(
                 api.getRoomEvents(kRoom, Direction::b, record::write(StateFilter{.lazyLoadMembers = true}).dump(), 30));
             // The page keeps the server's order, here $2 before $1, and is not sorted again. The
             // extra parentheses are needed because the preprocessor would otherwise split the
             // macro's arguments at the comma inside the braces.
             EXPECT_EQ(ids(page.chunk), (std::vector<std::string>{"$2", "$1"}));
             EXPECT_EQ(page.start, "t0");
             EXPECT_EQ(page.end, "t1");
             ASSERT_TRUE(page.state.has_value());
             EXPECT_EQ((*page.state)[0].stateKey, "@a:example.org");
           }},
      {.name = "room messages from a token",
       .method = "GET",
       .rawPath = kRoomPath + "/messages",
       .rawQuery = "from=t%2F1&dir=f&limit=1&filter=%7B%22types%22%3A%5B%22m.room.message%22%5D%7D",
       .answer = {{"chunk", json::array()}, {"start", "t1"}},
       .call =
           [](MatrixApi& api) {
             // The token is the last argument but the first query parameter, and its slash is
             // escaped: "t/1" becomes from=t%2F1.
             const auto page = runUntilComplete(api.getRoomEvents(
                 kRoom, Direction::f, record::write(StateFilter{.types = std::vector<std::string>{"m.room.message"}}).dump(),
                 1, "t/1"));
             EXPECT_TRUE(page.chunk.empty());
             // A missing "end" is valid and reads as no value, which in the Matrix protocol means
             // there is nothing further to page to. A missing "start" or "chunk" is an error, as
             // the malformed answers below show.
             EXPECT_FALSE(page.end.has_value());
             EXPECT_FALSE(page.state.has_value());
           }},
      {.name = "one event",
       .method = "GET",
       .rawPath = kRoomPath + "/event/" + kEventSegment,
       .answer = event(kEvent),
       .call =
           [](MatrixApi& api) {
             // The id holds "/" and "?", so without escaping the path would gain a segment and the
             // rest would turn into a query.
             const auto e = runUntilComplete(api.getOneRoomEvent(kRoom, kEvent));
             EXPECT_EQ(e.eventId, kEvent);
             EXPECT_EQ(e.content["body"], "hi");
           }},
      {.name = "event context, always 30",
       .method = "GET",
       .rawPath = kRoomPath + "/context/" + kEventSegment,
       .rawQuery = "limit=30",
       .answer = {{"event", event(kEvent)}, {"events_before", {event("$0")}}, {"events_after", json::array()},
                  {"start", "b"}, {"end", "a"}},
       .call =
           [](MatrixApi& api) {
             // The caller passes no limit; the operation adds limit=30 to the query by itself.
             const auto context = runUntilComplete(api.getEventContext(kRoom, kEvent));
             ASSERT_TRUE(context.event.has_value());
             EXPECT_EQ(context.event->eventId, kEvent);
             // Both lists are optional and are dereferenced unchecked here, which relies on the
             // answer above containing both keys. The empty events_after stays a present, empty
             // list, while the missing state reads as no value.
             EXPECT_EQ(ids(*context.eventsBefore), (std::vector<std::string>{"$0"}));
             EXPECT_TRUE(context.eventsAfter->empty());
             EXPECT_FALSE(context.state.has_value());
             EXPECT_EQ(context.start, "b");
             EXPECT_EQ(context.end, "a");
           }},
      {.name = "relating events, first page",
       .method = "GET",
       .rawPath = "/_matrix/client/v1/rooms/!room%2Fa%3Fb%23c%25d%20e%C3%A9%3Aexample.org/relations/" + kEventSegment +
                  "/m.replace",
       .rawQuery = "",
       .answer = {{"chunk", {event("$edit")}}, {"next_batch", "n1"}},
       .call =
           [](MatrixApi& api) {
             // Relations live under /v1, unlike the other operations here, so the expected path is
             // spelled out instead of built from kRoomPath. The relation type is a path segment,
             // not a query parameter.
             const auto page = runUntilComplete(api.getRelatingEventsWithRelType(kRoom, kEvent, "m.replace"));
             EXPECT_EQ(ids(page.chunk), (std::vector<std::string>{"$edit"}));
             EXPECT_EQ(page.nextBatch, "n1");
             EXPECT_FALSE(page.prevBatch.has_value());
             EXPECT_FALSE(page.recursionDepth.has_value());
           }},
      {.name = "relating events, a later page",
       .method = "GET",
       .rawPath = "/_matrix/client/v1/rooms/!room%2Fa%3Fb%23c%25d%20e%C3%A9%3Aexample.org/relations/" + kEventSegment +
                  "/rel%2Fodd",
       .rawQuery = "from=n1&limit=5",
       .answer = {{"chunk", json::array()}, {"prev_batch", "p"}, {"recursion_depth", 1}},
       .call =
           [](MatrixApi& api) {
             // The relation type is escaped like any identifier, so "rel/odd" arrives as the
             // single segment rel%2Fodd.
             const auto page = runUntilComplete(api.getRelatingEventsWithRelType(kRoom, kEvent, "rel/odd", "n1", 5));
             EXPECT_FALSE(page.nextBatch.has_value());
             EXPECT_EQ(page.recursionDepth, 1);
           }},
      {.name = "one member's membership",
       .method = "GET",
       .rawPath = kRoomPath + "/state/m.room.member/" + kUserSegment,
       .rawQuery = "",
       .answer = {{"membership", "join"}, {"displayname", "Al"}},
       .call =
           [](MatrixApi& api) {
             // The event type is not an argument: the operation asks for m.room.member with the
             // user as state key. The content comes back as plain JSON, with no typed record in
             // between.
             EXPECT_EQ(runUntilComplete(api.getRoomStateWithKey(kRoom, kUser)),
                       (json{{"membership", "join"}, {"displayname", "Al"}}));
           }},
      {.name = "set a state event",
       .method = "PUT",
       .rawPath = kRoomPath + "/state/org.example%2Fodd%3Ftype/" + kUserSegment,
       .body = R"({"a":1,"b":"caf)" "\xc3\xa9" R"("})",
       .answer = {{"event_id", "$s"}},
       .call =
           [](MatrixApi& api) {
             EXPECT_EQ(runUntilComplete(api.setRoomStateWithKey(kRoom, "org.example/odd?type", kUser,
                                                                {{"b", "caf\xc3\xa9"}, {"a", 1}})),
                       "$s");
           }},
      {.name = "set a state event with an empty state key",
       .method = "PUT",
       .rawPath = kRoomPath + "/state/m.room.name/",
       .body = R"({"name":"Room"})",
       .answer = {{"event_id", "$n"}},
       .call =
           [](MatrixApi& api) {
             // An empty state key still leaves its slash, so the path ends in
             // "/state/m.room.name/". Dropping it would make a different path from the one
             // expected here.
             EXPECT_EQ(runUntilComplete(api.setRoomStateWithKey(kRoom, "m.room.name", "", {{"name", "Room"}})), "$n");
           }},
      {.name = "send a message",
       .method = "PUT",
       .rawPath = kRoomPath + "/send/m.room.message/txn%2F1%232",
       .body = R"({"body":"hi","msgtype":"m.text"})",
       .answer = {{"event_id", "$sent"}},
       .call =
           [](MatrixApi& api) {
             // The transaction id is chosen by the caller and sent as the last segment, with
             // "txn/1#2" escaped to txn%2F1%232. An unescaped "#" would start a fragment and cut
             // the id short.
             EXPECT_EQ(runUntilComplete(api.sendMessage(kRoom, "m.room.message", "txn/1#2",
                                                        {{"msgtype", "m.text"}, {"body", "hi"}})),
                       "$sent");
           }},
      {.name = "redact with a reason",
       .method = "PUT",
       .rawPath = kRoomPath + "/redact/" + kEventSegment + "/t1",
       .body = R"({"reason":"spam"})",
       .answer = {{"event_id", "$r"}},
       .call = [](MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.redactEvent(kRoom, kEvent, "t1", "spam")), "$r"); }},
      {.name = "redact without a reason, answer without an id",
       .method = "PUT",
       .rawPath = kRoomPath + "/redact/" + kEventSegment + "/t2",
       .body = "{}",
       .call =
           [](MatrixApi& api) { EXPECT_FALSE(runUntilComplete(api.redactEvent(kRoom, kEvent, "t2")).has_value()); }},
      {.name = "members, with no filter at all",
       .method = "GET",
       .rawPath = kRoomPath + "/members",
       .rawQuery = "",
       .answer = {{"chunk", {member("@a:example.org", "join"), member("@b:example.org", "leave")}}},
       .call =
           [](MatrixApi& api) {
             const auto members = runUntilComplete(api.getMembersByRoom(kRoom));
             ASSERT_TRUE(members.has_value());
             // Stops before the indexing below if an entry is missing. Both members must come
             // back, the one who left included, since the client does no filtering of its own.
             ASSERT_EQ(members->size(), 2u);
             EXPECT_EQ((*members)[1].stateKey, "@b:example.org");
             EXPECT_EQ((*members)[1].content["membership"], "leave");
           }},
      {.name = "read markers with a public receipt",
       .method = "POST",
       .rawPath = kRoomPath + "/read_markers",
       .body = R"({"m.fully_read":"$f","m.read":"$r","m.read.private":"$p"})",
       .call = [](MatrixApi& api) { runUntilComplete(api.setReadMarker(kRoom, "$f", "$r", "$p")); }},
      {.name = "read markers without a public receipt",
       .method = "POST",
       .rawPath = kRoomPath + "/read_markers",
       .body = R"({"m.fully_read":"$f","m.read.private":"$p"})",
       .call = [](MatrixApi& api) { runUntilComplete(api.setReadMarker(kRoom, "$f", std::nullopt, "$p")); }},
      {.name = "typing with a timeout",
       .method = "PUT",
       .rawPath = kRoomPath + "/typing/" + kUserSegment,
       .body = R"({"timeout":30000,"typing":true})",
       .call = [](MatrixApi& api) { runUntilComplete(api.setTyping(kUser, kRoom, true, 30s)); }},
      {.name = "typing stopped",
       .method = "PUT",
       .rawPath = kRoomPath + "/typing/" + kUserSegment,
       .body = R"({"typing":false})",
       .call = [](MatrixApi& api) { runUntilComplete(api.setTyping(kUser, kRoom, false)); }},
  };
  runEndpointCases(server, api, cases);
}

// Complements the raw paths in the table above by matching on decoded segments, so it shows that
// escaping and decoding give back the identifiers unchanged.
TEST_F(ApiSyncTest, IdentifiersArriveAsOneSegmentEach) {
  auto& route = server.onSegments("PUT", {"_matrix", "client", "v3", "rooms", kRoom, "send", "a/b", "x#y?z"})
                    .reply(200, {{"event_id", "$e"}})
                    .expectCalls(1);
  runUntilComplete(api.sendMessage(kRoom, "a/b", "x#y?z", json::object()));
  // The eight are _matrix, client, v3, rooms, the room id, send, the event type and the
  // transaction id. The slash in kRoom or in "a/b" would raise the count if it went out unescaped.
  EXPECT_EQ(route.lastRequest().pathSegments().size(), 8u);
  // The room id and the transaction id both contain "?", which would begin a query if it were not
  // escaped.
  EXPECT_FALSE(route.lastRequest().rawQuery.has_value());
}

TEST_F(ApiSyncTest, SentEventsAreLimitedTo60000BytesOfUtf8Json) {
  auto& route = server.on("PUT", kRoomPath + "/send/m.room.message/t").reply(200, {{"event_id", "$e"}});
  // {"body":"..."} around the text: 11 bytes. Each "é" is two bytes, so far
  // fewer characters than bytes.
  std::string text = "x";
  // The text is 1 + 29994 * 2 = 59989 bytes, and the 11 bytes around it make 60000, although it
  // has only 29995 characters. A limit counted in characters would let far larger events through.
  for (int i = 0; i < 29994; ++i) text += "\xc3\xa9";
  const json fits = {{"body", text}};
  // Guards the arithmetic: if the encoded size were off, the checks below would no longer sit
  // exactly on the limit.
  ASSERT_EQ(fits.dump().size(), 60000u);
  EXPECT_EQ(runUntilComplete(api.sendMessage(kRoom, "m.room.message", "t", fits)), "$e");
  EXPECT_EQ(route.lastRequest().body.size(), 60000u);

  // One more ASCII character gives 60001 bytes, the smallest size that is refused. Exactly 60000
  // was accepted above, so the limit is inclusive.
  const json tooLarge = {{"body", "x" + text}};
  ASSERT_EQ(tooLarge.dump().size(), 60001u);
  failureOf<EventTooLarge>(api.sendMessage(kRoom, "m.room.message", "t", tooLarge));
  // Still only the call for the event that fits, so the larger one was refused before anything was
  // sent.
  EXPECT_EQ(route.calls(), 1);

  // State events and redactions have no such limit.
  server.on("PUT", kRoomPath + "/state/m.room.topic/").reply(200, {{"event_id", "$t"}}).expectCalls(1);
  // With the longer key "topic" this content is 60002 bytes, above what sendMessage accepts, and
  // still goes through.
  EXPECT_EQ(runUntilComplete(api.setRoomStateWithKey(kRoom, "m.room.topic", "", {{"topic", "x" + text}})), "$t");
  server.on("PUT", kRoomPath + "/redact/%24e/t").reply(200, {{"event_id", "$r"}}).expectCalls(1);
  // The reason travels as {"reason":"..."}, 60003 bytes in all.
  EXPECT_EQ(runUntilComplete(api.redactEvent(kRoom, "$e", "t", "x" + text)), "$r");
}

// Callers can tell "the server sent no list" from "the list is empty", so reading must not turn a
// missing key into an empty vector.
TEST_F(ApiSyncTest, AbsentListsDifferFromEmptyOnes) {
  server.on("GET", kRoomPath + "/members").reply(200, json::object());
  EXPECT_FALSE(runUntilComplete(api.getMembersByRoom(kRoom)).has_value());
  // Registers the same method and path again; the next call must get this answer and not the
  // earlier one.
  server.on("GET", kRoomPath + "/members").reply(200, {{"chunk", json::array()}});
  const auto none = runUntilComplete(api.getMembersByRoom(kRoom));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  server.on("GET", kRoomPath + "/context/%24e").reply(200, json::object());
  // An empty object is a valid context, because all six fields are optional. This is looser than a
  // page of room messages, which needs both "start" and "chunk".
  const auto context = runUntilComplete(api.getEventContext(kRoom, "$e"));
  EXPECT_FALSE(context.event || context.eventsAfter || context.eventsBefore || context.state || context.start ||
               context.end);
}

// One bad part rejects the entire answer with a TypeError; the caller gets no partial page with
// the bad entries skipped.
TEST_F(ApiSyncTest, MalformedAnswersFailAsAWhole) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    json answer;
    // Returning Future<void> lets operations with different result types share one table. The
    // result is dropped, while a failure still passes through co_await to whoever runs the future.
    std::function<async::Future<void>(MatrixApi&)> call;
  };
  // The lambda captures nothing, so the coroutine does not depend on the closure staying alive. It
  // does hold a reference to the client, which must outlive the returned future.
  const auto messages = [](MatrixApi& api) -> async::Future<void> {
    co_await api.getRoomEvents(kRoom, Direction::b, "{}", 10);
  };
  const auto members = [](MatrixApi& api) -> async::Future<void> { co_await api.getMembersByRoom(kRoom); };
  // Starts from a complete event and removes one key, so the missing id is the only possible
  // reason for the failure.
  json noEventId = event("$x");
  noEventId.erase("event_id");
  // The bad list entries come after a good one, so stopping at the first valid event would not
  // pass. Absent and wrong differ as well: a redaction answer without an id is accepted in the
  // table above, but one whose id is the number 1 fails here, and members may lack "chunk" but may
  // not have an object there.
  const std::vector<Case> cases = {
      {"page without start", "GET", kRoomPath + "/messages", {{"chunk", json::array()}}, messages},
      {"page without chunk", "GET", kRoomPath + "/messages", {{"start", "t"}}, messages},
      {"page with an event without id", "GET", kRoomPath + "/messages",
       {{"chunk", {event("$ok"), noEventId}}, {"start", "t"}}, messages},
      {"page with an entry that is no object", "GET", kRoomPath + "/messages",
       {{"chunk", {event("$ok"), "$id"}}, {"start", "t"}}, messages},
      {"page whose end is a number", "GET", kRoomPath + "/messages",
       {{"chunk", json::array()}, {"start", "t"}, {"end", 5}}, messages},
      {"members with a bad entry", "GET", kRoomPath + "/members", {{"chunk", {member("@a:x", "join"), 1}}}, members},
      {"members whose chunk is no list", "GET", kRoomPath + "/members", {{"chunk", json::object()}}, members},
      {"filter answer without id", "POST", "/_matrix/client/v3/user/%40a%3Ax/filter", json::object(),
       [](MatrixApi& api) -> async::Future<void> { co_await api.defineFilter("@a:x", Filter{}); }},
      {"send answer without id", "PUT", kRoomPath + "/send/m.room.message/t", json::object(),
       [](MatrixApi& api) -> async::Future<void> {
         co_await api.sendMessage(kRoom, "m.room.message", "t", json::object());
       }},
      {"state answer whose id is a number", "PUT", kRoomPath + "/state/m.room.name/", {{"event_id", 1}},
       [](MatrixApi& api) -> async::Future<void> {
         co_await api.setRoomStateWithKey(kRoom, "m.room.name", "", json::object());
       }},
      {"redaction answer whose id is a number", "PUT", kRoomPath + "/redact/%24e/t", {{"event_id", 1}},
       [](MatrixApi& api) -> async::Future<void> { co_await api.redactEvent(kRoom, "$e", "t"); }},
      {"one event without sender", "GET", kRoomPath + "/event/%24e", {{"type", "m.room.message"}, {"content", json::object()}, {"event_id", "$e"}, {"origin_server_ts", 1}},
       [](MatrixApi& api) -> async::Future<void> { co_await api.getOneRoomEvent(kRoom, "$e"); }},
      {"member content that is no object", "GET", kRoomPath + "/state/m.room.member/%40a%3Ax", json::array(),
       [](MatrixApi& api) -> async::Future<void> { co_await api.getRoomStateWithKey(kRoom, "@a:x"); }},
      {"sync answer that is no object", "GET", "/_matrix/client/v3/sync", json::array(),
       [](MatrixApi& api) -> async::Future<void> { co_await api.sync({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share a method and path, so the route is registered again for each row with its
    // own answer. The status is 200 throughout, which leaves the content as the only cause of
    // failure.
    auto& route = server.on(c.method, c.path).reply(200, c.answer);
    EXPECT_THROW(runUntilComplete(c.call(api)), TypeError);
    // One call means the request did go out, so the failure came from reading the answer, and that
    // it was not repeated afterwards.
    EXPECT_EQ(route.calls(), 1);
  }
}

TEST_F(ApiSyncTest, FailuresBeforeAndAfterSending) {
  // Without a token the operations must fail on the client's side. The empty request list below
  // proves that nothing reached the server, for a GET and for two PUTs.
  api.bearerToken.reset();
  EXPECT_THROW(runUntilComplete(api.sync({})), async::StateError);
  EXPECT_THROW(runUntilComplete(api.setTyping(kUser, kRoom, true)), async::StateError);
  EXPECT_THROW(runUntilComplete(api.sendMessage(kRoom, "m.room.message", "t", json::object())), async::StateError);
  EXPECT_TRUE(server.requests().empty());
  // Needed for the rest of the test: without the token the calls below would stop at the
  // StateError and never reach the failures they are about.
  api.bearerToken = kToken;

  // Content that cannot be encoded (not UTF-8) fails without sending.
  EXPECT_ANY_THROW(runUntilComplete(api.sendMessage(kRoom, "m.room.message", "t", {{"body", "\xff"}})));
  EXPECT_TRUE(server.requests().empty());

  // Answers that carry nothing must still be JSON.
  server.on("PUT", kRoomPath + "/typing/" + kUserSegment).replyRaw(200, "", "application/json");
  // Even an operation with no result parses its answer, so an empty body fails in spite of status
  // 200 and a JSON content type. An empty object "{}" would be the smallest valid answer of the
  // usual kind.
  EXPECT_THROW(runUntilComplete(api.setTyping(kUser, kRoom, false)), FormatException);
  server.on("POST", kRoomPath + "/read_markers").replyRaw(200, "ok", "text/plain");
  EXPECT_THROW(runUntilComplete(api.setReadMarker(kRoom, "$f", std::nullopt, "$p")), FormatException);

  // Rate limits are the caller's to retry.
  auto& send = server.on("PUT", kRoomPath + "/send/m.room.message/t")
                   .reply(429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"retry_after_ms", 500}})
                   .expectCalls(1);
  // failureOf hands back the exception so that its fields can be checked. The server's error code
  // and its waiting time of 500 ms both have to reach the caller, who needs them to decide when to
  // try again.
  const auto limited = failureOf<MatrixException>(api.sendMessage(kRoom, "m.room.message", "t", json::object()));
  EXPECT_EQ(limited.error(), MatrixError::M_LIMIT_EXCEEDED);
  EXPECT_EQ(limited.retryAfterMs(), 500);
  // A single call shows that the client did not retry by itself.
  EXPECT_EQ(send.calls(), 1);
}

TEST(SyncRecordsTest, FiltersWriteTheSystemsFilterTexts) {
  struct Case {
    std::string name;
    // ordered_json keeps the order in which the keys were written. Stored as plain json they would
    // be sorted, and "limit", "types", "lazy_load_members" would come out with lazy_load_members
    // first.
    nlohmann::ordered_json written;
    std::string expected;
  };
  // Unset members are left out, but values that merely look empty are written: an empty types list
  // gives "types":[] and false gives "lazy_load_members":false. A default Filter still writes its
  // nested room and state objects, while the unset timeline disappears.
  const std::vector<Case> cases = {
      {"sync filter", record::write(Filter{.room = {.state = {.lazyLoadMembers = true}}}),
       R"({"room":{"state":{"lazy_load_members":true}}})"},
      {"archive filter",
       record::write(
           Filter{.room = {.includeLeave = true, .state = {.lazyLoadMembers = true}, .timeline = StateFilter{.limit = 10}}}),
       R"({"room":{"include_leave":true,"state":{"lazy_load_members":true},"timeline":{"limit":10}}})"},
      {"history paging", record::write(StateFilter{.lazyLoadMembers = true}), R"({"lazy_load_members":true})"},
      {"types in their own order",
       record::write(StateFilter{.types = std::vector<std::string>{"m.room.message", "m.room.encrypted", "m.sticker"}}),
       R"({"types":["m.room.message","m.room.encrypted","m.sticker"]})"},
      {"every key", record::write(StateFilter{.limit = 1, .types = std::vector<std::string>{}, .lazyLoadMembers = false}),
       R"({"limit":1,"types":[],"lazy_load_members":false})"},
      {"empty", record::write(Filter{}), R"({"room":{"state":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text rather than JSON values makes key order part of the check, which matters
    // because filters are sent as text inside a query.
    EXPECT_EQ(c.written.dump(), c.expected);
  }
}

TEST(SyncRecordsTest, EnumerationTexts) {
  struct Case {
    std::string text;
    // These views own nothing, so the text returned by wire() has to outlive the table.
    std::string_view wire;
    std::string expectedText;
    std::string_view expectedWire;
  };
  // The two texts serve different ends: toString gives the enumeration's name with its type in
  // front, and wire gives what the protocol uses. They can differ in more than the prefix, as with
  // mFullyRead and "m.fully_read".
  const std::vector<Case> cases = {
      {toString(Direction::b), wire(Direction::b), "Direction.b", "b"},
      {toString(Direction::f), wire(Direction::f), "Direction.f", "f"},
      {toString(Membership::knock), wire(Membership::knock), "Membership.knock", "knock"},
      {toString(Membership::ban), wire(Membership::ban), "Membership.ban", "ban"},
      {toString(ReceiptType::mFullyRead), wire(ReceiptType::mFullyRead), "ReceiptType.mFullyRead", "m.fully_read"},
      {toString(ReceiptType::mRead), wire(ReceiptType::mRead), "ReceiptType.mRead", "m.read"},
      {toString(ReceiptType::mReadPrivate), wire(ReceiptType::mReadPrivate), "ReceiptType.mReadPrivate",
       "m.read.private"},
      {toString(ThumbnailMethod::scale), wire(ThumbnailMethod::scale), "ThumbnailMethod.scale", "scale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expectedText);
    EXPECT_EQ(c.wire, c.expectedWire);
  }
  EXPECT_EQ(fromWire<ReceiptType>("m.read.private"), ReceiptType::mReadPrivate);
  // Unknown text gives no value instead of throwing or falling back to a default, so the caller
  // decides what to do with it.
  EXPECT_FALSE(fromWire<ReceiptType>("m.hidden").has_value());
  EXPECT_EQ(fromWire<Membership>("leave"), Membership::leave);
  // Matching is case-sensitive: "Join" is not "join".
  EXPECT_FALSE(fromWire<Membership>("Join").has_value());
  EXPECT_EQ(fromWire<Direction>("f"), Direction::f);
  EXPECT_EQ(fromWire<ThumbnailMethod>("scale"), ThumbnailMethod::scale);
  EXPECT_FALSE(fromWire<ThumbnailMethod>("crop").has_value());
}

}  // namespace
}  // namespace matrix
