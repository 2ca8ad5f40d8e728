/*
 * Runs the room creation, joining, leaving, moderation and reporting calls of MatrixApi against
 * the fixture's server and checks both directions: the request that goes out and the value or
 * exception that comes back. The first test hands a table of requests and answers to a shared
 * runner, while the next three set up their own routes for decoded paths, unusable answers, error
 * statuses and absent tokens. A route has to be registered before the call that needs it, because
 * runUntilComplete and failureOf carry the call to its end. The last test uses no server and only
 * converts presets and state events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::EndpointCase;
using tandrel::testing::kBearer;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// Identifiers with every character that could leave its path segment.
const std::string kRoom = "!a/b?c#d%e f\xc3\xa9:x";
// Slash, question mark, hash, percent, space and colon are escaped, the accented letter becomes
// its two UTF-8 bytes, and the exclamation mark stays. The text is not derived from kRoom, so a
// change to one must be made in the other by hand.
const std::string kRoomWire = "!a%2Fb%3Fc%23d%25e%20f%C3%A9%3Ax";
const std::string kUser = "@m\xc3\xbc/ller?#%:x";
const std::string kUserWire = "%40m%C3%BC%2Fller%3F%23%25%3Ax";
const std::string kEvent = "$ev/t?#%20:x";
// The identifier itself contains the characters %20, so its percent sign becomes %25 and the
// result is %2520. Left as %20 it would decode to a space and name a different event.
const std::string kEventWire = "%24ev%2Ft%3F%23%2520%3Ax";
const std::string kAlias = "#al ias/?%:x";
const std::string kAliasWire = "%23al%20ias%2F%3F%25%3Ax";

// Has to stay below kRoomWire: namespace-scope strings in one source file are initialized in order
// of definition, and further up this would read a string that is not yet constructed.
const std::string kRooms = "/_matrix/client/v3/rooms/" + kRoomWire;

class MembershipEndpointsTest : public tandrel::testing::MatrixApiFixture {};

TEST_F(MembershipEndpointsTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  const json ok = json::object();
  // In the query and body columns std::nullopt means the part is absent, while an empty string is
  // a query that is present but empty, as in the knock row and the joins without servers.
  const std::vector<EndpointCase> cases = {
      {"createRoom with only a preset", "POST", "/_matrix/client/v3/createRoom", std::nullopt,
       R"({"preset":"public_chat"})", kBearer, {{"room_id", "!new:x"}},
       [](const MatrixApi& api) {
         // Arguments that are std::nullopt or not given leave no key in the body, not even a null.
         EXPECT_EQ(runUntilComplete(api.createRoom(std::nullopt, std::nullopt, CreateRoomPreset::publicChat)),
                   "!new:x");
       }},
      {"createRoom with every argument, in table order", "POST", "/_matrix/client/v3/createRoom", std::nullopt,
       R"({"creation_content":{"m.federate":false},)"
       R"("initial_state":[{"content":{"algorithm":"m.megolm.v1.aes-sha2"},"type":"m.room.encryption"}],)"
       R"("invite":["@b:x","@c:x"],"is_direct":false,"name":"R)" "\xc3\xa9" R"(union",)"
       R"("power_level_content_override":{"users_default":10},"preset":"private_chat",)"
       R"("room_alias_name":"meet","visibility":"private"})",
       kBearer, {{"room_id", "!new:x"}},
       [](const MatrixApi& api) {
         // Designated initializers must follow the order in which the struct declares its fields.
         // The expected body is alphabetical instead, because nlohmann::json sorts object keys by
         // default. A false isDirect is still sent, which differs from leaving it unset.
         EXPECT_EQ(runUntilComplete(api.createRoom(
                       std::vector<StateEvent>{{{{"algorithm", "m.megolm.v1.aes-sha2"}}, "m.room.encryption"}},
                       json{{"users_default", 10}}, CreateRoomPreset::privateChat,
                       {.creationContent = json{{"m.federate", false}},
                        .invite = std::vector<std::string>{"@b:x", "@c:x"},
                        .isDirect = false,
                        .name = "R\xc3\xa9union",
                        .roomAliasName = "meet",
                        .visibility = Visibility::private_})),
                   "!new:x");
       }},
      {"createRoom for a direct chat", "POST", "/_matrix/client/v3/createRoom", std::nullopt,
       R"({"invite":["@b:x"],"is_direct":true,"preset":"trusted_private_chat"})", kBearer,
       {{"room_id", "!dm:x"}},
       [](const MatrixApi& api) {
         EXPECT_EQ(runUntilComplete(api.createRoom(std::nullopt, std::nullopt, CreateRoomPreset::trustedPrivateChat,
                                                   {.invite = std::vector<std::string>{"@b:x"}, .isDirect = true})),
                   "!dm:x");
       }},
      {"createRoom with empty lists keeps them", "POST", "/_matrix/client/v3/createRoom", std::nullopt,
       R"({"initial_state":[],"invite":[],"preset":"private_chat","visibility":"public"})", kBearer,
       {{"room_id", "!new:x"}},
       [](const MatrixApi& api) {
         // An optional holding an empty vector is not the same as std::nullopt: both lists must go
         // out as []. Skipping them by size would drop the keys.
         runUntilComplete(api.createRoom(std::vector<StateEvent>{}, std::nullopt, CreateRoomPreset::privateChat,
                                         {.invite = std::vector<std::string>{}, .visibility = Visibility::public_}));
       }},
      {"upgradeRoom", "POST", kRooms + "/upgrade", std::nullopt, R"({"new_version":"11"})", kBearer,
       {{"replacement_room", "!next:x"}},
       [](const MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.upgradeRoom(kRoom, "11")), "!next:x"); }},
      {"joinRoom through two servers", "POST", "/_matrix/client/v3/join/" + kAliasWire,
       "via=a.org&via=b+b.org", "{}", kBearer, {{"room_id", "!joined:x"}},
       [](const MatrixApi& api) {
         // Each server becomes its own via parameter in list order. A space turns into a plus sign
         // in the query, so "b b.org" is sent as b+b.org, while in the path it is %20.
         EXPECT_EQ(runUntilComplete(api.joinRoom(kAlias, std::vector<std::string>{"a.org", "b b.org"})),
                   "!joined:x");
       }},
      {"joinRoom without servers", "POST", "/_matrix/client/v3/join/" + kRoomWire, "", "{}", kBearer,
       {{"room_id", "!joined:x"}},
       [](const MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.joinRoom(kRoom)), "!joined:x"); }},
      {"joinRoom with an empty server list", "POST", "/_matrix/client/v3/join/" + kRoomWire, "", "{}", kBearer,
       {{"room_id", "!joined:x"}},
       [](const MatrixApi& api) { runUntilComplete(api.joinRoom(kRoom, std::vector<std::string>{})); }},
      {"joinRoomById", "POST", kRooms + "/join", std::nullopt, "{}", kBearer, {{"room_id", "!joined:x"}},
       [](const MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.joinRoomById(kRoom)), "!joined:x"); }},
      {"knockRoom", "POST", "/_matrix/client/v3/knock/" + kAliasWire, "", "{}", kBearer,
       {{"room_id", "!knocked:x"}},
       [](const MatrixApi& api) { EXPECT_EQ(runUntilComplete(api.knockRoom(kAlias)), "!knocked:x"); }},
      {"leaveRoom", "POST", kRooms + "/leave", std::nullopt, "{}", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.leaveRoom(kRoom)); }},
      {"forgetRoom sends no body", "POST", kRooms + "/forget", std::nullopt, std::nullopt, kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.forgetRoom(kRoom)); }},
      {"inviteUser", "POST", kRooms + "/invite", std::nullopt, "{\"user_id\":\"" + kUser + "\"}", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.inviteUser(kRoom, kUser)); }},
      {"kick", "POST", kRooms + "/kick", std::nullopt, R"({"user_id":"@b:x"})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.kick(kRoom, "@b:x")); }},
      {"ban", "POST", kRooms + "/ban", std::nullopt, R"({"user_id":"@b:x"})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.ban(kRoom, "@b:x")); }},
      {"unban", "POST", kRooms + "/unban", std::nullopt, R"({"user_id":"@b:x"})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.unban(kRoom, "@b:x")); }},
      {"reportRoom", "POST", kRooms + "/report", std::nullopt, R"({"reason":"spam"})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.reportRoom(kRoom, "spam")); }},
      {"reportEvent", "POST", kRooms + "/report/" + kEventWire, std::nullopt, R"({"reason":""})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.reportEvent(kRoom, kEvent, "")); }},
      {"reportUser gives the answer object", "POST", "/_matrix/client/v3/users/" + kUserWire + "/report",
       std::nullopt, R"({"reason":"abuse"})", kBearer, {{"extra", {1, 2}}},
       [](const MatrixApi& api) {
         // The extra parentheses are needed because the preprocessor splits macro arguments at
         // commas inside braces. The result is the whole decoded object, so a member such as extra
         // has to come through unchanged.
         EXPECT_EQ(runUntilComplete(api.reportUser(kUser, "abuse")), (json{{"extra", {1, 2}}}));
       }},
  };
  tandrel::testing::runEndpointCases(server, api, cases);
}

// Checks the encoding from the receiving side. The report path has seven segments, and kRoom and
// kEvent contain one slash each, so raw slashes would make it nine and the route would not match.
TEST_F(MembershipEndpointsTest, PathParametersArriveAsOneDecodedSegmentEach) {
  server.onSegments("POST", {"_matrix", "client", "v3", "rooms", kRoom, "report", kEvent})
      .reply(200)
      .expectCalls(1);
  server.onSegments("POST", {"_matrix", "client", "v3", "join", kAlias}).reply(200, {{"room_id", "!r:x"}}).expectCalls(1);
  runUntilComplete(api.reportEvent(kRoom, kEvent, "why"));
  runUntilComplete(api.joinRoom(kAlias));
}

// A 200 status alone is not success. JSON of the wrong shape ends in a TypeError, and text that is
// not JSON in a FormatException.
TEST_F(MembershipEndpointsTest, AnswersWithoutTheirResultFail) {
  struct Case {
    std::string name;
    std::string body;
  };
  // All four bodies are valid JSON, so the failure comes from reading room_id and not from the
  // parser. In the last one the id is present, but in a list, which has no keys.
  const std::vector<Case> cases = {
      {"missing", "{}"},
      {"not text", R"({"room_id":42})"},
      {"null", R"({"room_id":null})"},
      {"an array", R"(["!r:x"])"},
  };
  server.on("POST", "/_matrix/client/v3/createRoom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same method and path again puts the new answer in place of the previous one,
    // so each case meets its own body.
    server.on("POST", "/_matrix/client/v3/createRoom").replyRaw(200, c.body, "application/json");
    failureOf<TypeError>(api.createRoom(std::nullopt, std::nullopt, CreateRoomPreset::privateChat));
  }
  // The new room's id is read from replacement_room, so a room_id must not be taken in its place.
  server.on("POST", kRooms + "/upgrade").reply(200, {{"room_id", "!wrong-key:x"}});
  failureOf<TypeError>(api.upgradeRoom(kRoom, "11"));

  // The answer must be JSON even where nothing is taken from it.
  server.on("POST", kRooms + "/leave").replyRaw(200, "", "application/json");
  failureOf<FormatException>(api.leaveRoom(kRoom));
  // An empty list parses, but reportUser returns an object and has to reject it.
  server.on("POST", "/_matrix/client/v3/users/%40b%3Ax/report").reply(200, json::array());
  failureOf<TypeError>(api.reportUser("@b:x", "abuse"));
}

TEST_F(MembershipEndpointsTest, ErrorsAndMissingTokens) {
  server.on("POST", kRooms + "/leave")
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "You are not in this room"}});
  const auto e = failureOf<MatrixException>(api.leaveRoom(kRoom));
  EXPECT_EQ(e.error(), MatrixError::M_FORBIDDEN);
  EXPECT_EQ(e.errorMessage(), "You are not in this room");

  // Not even a status other than 200 that carries the answer counts.
  server.on("POST", kRooms + "/join").reply(202, {{"room_id", "!r:x"}});
  // With no errcode in the body the failure is the general one, recognised by its fixed message.
  EXPECT_STREQ(failureOf<Exception>(api.joinRoomById(kRoom)).what(), "http error response");

  // Taken before the token is removed, so the comparison at the end covers both calls. Equal
  // counts show that they fail before anything is sent. The token is not put back because nothing
  // later in this test needs it.
  const auto requestsBefore = server.requests().size();
  api.bearerToken.reset();
  EXPECT_ANY_THROW(runUntilComplete(api.kick(kRoom, "@b:x")));
  EXPECT_ANY_THROW(runUntilComplete(api.createRoom(std::nullopt, std::nullopt, CreateRoomPreset::privateChat)));
  EXPECT_EQ(server.requests().size(), requestsBefore);
}

TEST(MembershipRecordsTest, PresetsAndInitialStateEvents) {
  EXPECT_EQ(wire(CreateRoomPreset::trustedPrivateChat), "trusted_private_chat");
  EXPECT_EQ(fromWire<CreateRoomPreset>("public_chat"), CreateRoomPreset::publicChat);
  // The whole name has to match: "public" is only the beginning of "public_chat" and gives an
  // empty optional, not an exception.
  EXPECT_FALSE(fromWire<CreateRoomPreset>("public").has_value());
  // This text is built from the type and enumerator names, so it can't replace wire() in a
  // request, where public_chat is expected.
  EXPECT_EQ(toString(CreateRoomPreset::publicChat), "CreateRoomPreset.publicChat");
  const StateEvent encryption{{{"algorithm", "m.megolm.v1.aes-sha2"}}, "m.room.encryption"};
  EXPECT_EQ(record::write(encryption).dump(), R"({"content":{"algorithm":"m.megolm.v1.aes-sha2"},"type":"m.room.encryption"})");
  EXPECT_EQ(encryption, (StateEvent{{{"algorithm", "m.megolm.v1.aes-sha2"}}, "m.room.encryption"}));
  // The type is the same and only the content differs, so equality has to compare the JSON content
  // too.
  EXPECT_NE(encryption, (StateEvent{{{"algorithm", "other"}}, "m.room.encryption"}));
}

}  // namespace
}  // namespace matrix
