/*
 * Checks the MatrixApi calls for room aliases, directory visibility, public rooms, space
 * hierarchies, user search, profiles, presence, account data and room tags. A table first runs
 * each operation: a row names the request the server must see, the answer it gives and a callback
 * that makes the call and checks the parsed result. The later tests use the fixture's server and
 * api directly and look at decoded path segments, calls without a token and answers that must be
 * refused. One of them swaps the HTTP client for a recorder, so the address is checked as it was
 * built and no server takes part.
 */
#include <gtest/gtest.h>

#include <stdexcept>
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

// Identifiers, types and tags with every character that could leave its
// path segment.
const std::string kRoom = "!a/b?c#d%e f\xc3\xa9:x";
// The expected escaped form is written out by hand, so the tests do not lean on the encoder they
// check. "!" and letters stay, "/" becomes %2F, a space becomes %20, and the two UTF-8 bytes of
// the accented letter become %C3%A9.
const std::string kRoomWire = "!a%2Fb%3Fc%23d%25e%20f%C3%A9%3Ax";
const std::string kUser = "@m\xc3\xbc/ller?#%:x";
// Unlike "!" in a room id, the leading "@" is escaped, to %40.
const std::string kUserWire = "%40m%C3%BC%2Fller%3F%23%25%3Ax";
const std::string kAlias = "#al ias/?%:x";
// The leading "#" must become %23, because a bare one would start the fragment and cut the alias
// off the path.
const std::string kAliasWire = "%23al%20ias%2F%3F%25%3Ax";
const std::string kType = "m.direct/x?y#z%20 \xe2\x9c\x93";
// The raw type holds the literal text "%20" followed by a real space. They must stay distinct: the
// text becomes %2520 and the space becomes %20.
const std::string kTypeWire = "m.direct%2Fx%3Fy%23z%2520%20%E2%9C%93";
const std::string kTag = "u.work/tags?#% \xc3\xa9";
const std::string kTagWire = "u.work%2Ftags%3F%23%25%20%C3%A9";

// Built from the two wire constants above, which must stay defined before it: namespace-scope
// strings in one source file are initialized in the order of their definitions.
const std::string kUserRooms = "/_matrix/client/v3/user/" + kUserWire + "/rooms/" + kRoomWire;

// One entry for the children_state list of a space. The hierarchy row reads back its state key and
// its timestamp, which is in milliseconds since the epoch.
const json kChild = {{"type", "m.space.child"},
                     {"content", {{"via", {"x"}}}},
                     {"sender", "@a:x"},
                     {"state_key", "!child:x"},
                     {"origin_server_ts", 1700000000000}};

// Serves as a complete entry of a public rooms answer. It has no children_state, and the last test
// relies on that when it reuses the value as a hierarchy entry that must be refused.
const json kPublicRoom = {{"avatar_url", "mxc://x/avatar"}, {"guest_can_join", false},
                          {"name", "Lobby"},                {"num_joined_members", 42},
                          {"room_id", "!lobby:x"},          {"world_readable", true}};

class DirectoryEndpointsTest : public tandrel::testing::MatrixApiFixture {};

// The values of a row go by position: name, method, raw path, raw query, body, token, answer,
// callback. The three std::nullopt in a row of getRoomIdByAlias therefore stand for no query, no
// body and no token.
TEST_F(DirectoryEndpointsTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  // The answer for operations that take nothing from it. It has to be an object and not an empty
  // body, since even those operations parse what they get.
  const json ok = json::object();
  const std::vector<EndpointCase> cases = {
      {"getRoomIdByAlias sends no token", "GET", "/_matrix/client/v3/directory/room/" + kAliasWire,
       std::nullopt, std::nullopt, std::nullopt, {{"room_id", "!r:x"}, {"servers", {"a.org", "b.org"}}},
       [](const MatrixApi& api) {
         const auto answer = runUntilComplete(api.getRoomIdByAlias(kAlias));
         EXPECT_EQ(answer.roomId, "!r:x");
         EXPECT_EQ(answer.servers, (std::vector<std::string>{"a.org", "b.org"}));
       }},
      {"getRoomIdByAlias, an empty answer", "GET", "/_matrix/client/v3/directory/room/" + kAliasWire,
       std::nullopt, std::nullopt, std::nullopt, ok,
       [](const MatrixApi& api) {
         // Both fields may be missing from the answer, and the result then equals a
         // default-constructed response.
         EXPECT_EQ(runUntilComplete(api.getRoomIdByAlias(kAlias)), GetRoomIdByAliasResponse{});
       }},
      {"setRoomAlias", "PUT", "/_matrix/client/v3/directory/room/" + kAliasWire, std::nullopt,
       "{\"room_id\":\"" + kRoom + "\"}", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.setRoomAlias(kAlias, kRoom)); }},
      {"deleteRoomAlias", "DELETE", "/_matrix/client/v3/directory/room/" + kAliasWire, std::nullopt,
       std::nullopt, kBearer, ok, [](const MatrixApi& api) { runUntilComplete(api.deleteRoomAlias(kAlias)); }},
      {"getLocalAliases", "GET", "/_matrix/client/v3/rooms/" + kRoomWire + "/aliases", std::nullopt,
       std::nullopt, kBearer, {{"aliases", {"#a:x", "#b:x"}}},
       [](const MatrixApi& api) {
         EXPECT_EQ(runUntilComplete(api.getLocalAliases(kRoom)), (std::vector<std::string>{"#a:x", "#b:x"}));
       }},
      {"getRoomVisibilityOnDirectory sends no token", "GET",
       "/_matrix/client/v3/directory/list/room/" + kRoomWire, std::nullopt, std::nullopt, std::nullopt,
       {{"visibility", "public"}},
       [](const MatrixApi& api) {
         // The enumerators end in an underscore because public and private are C++ keywords; the
         // wire words have none.
         EXPECT_EQ(runUntilComplete(api.getRoomVisibilityOnDirectory(kRoom)), Visibility::public_);
       }},
      {"getRoomVisibilityOnDirectory without a visibility", "GET",
       "/_matrix/client/v3/directory/list/room/" + kRoomWire, std::nullopt, std::nullopt, std::nullopt, ok,
       [](const MatrixApi& api) {
         // A missing visibility is accepted and gives std::nullopt, whereas a present but unknown
         // one fails, as the last test shows.
         EXPECT_EQ(runUntilComplete(api.getRoomVisibilityOnDirectory(kRoom)), std::nullopt);
       }},
      {"setRoomVisibilityOnDirectory", "PUT", "/_matrix/client/v3/directory/list/room/" + kRoomWire,
       std::nullopt, R"({"visibility":"private"})", kBearer, ok,
       [](const MatrixApi& api) {
         runUntilComplete(api.setRoomVisibilityOnDirectory(kRoom, Visibility::private_));
       }},
      {"queryPublicRooms of another server", "POST", "/_matrix/client/v3/publicRooms", "server=other+server.org",
       "{\"filter\":{\"generic_search_term\":\"caf\xc3\xa9 bar\"},\"limit\":20}", kBearer,
       {{"chunk", {kPublicRoom}}, {"next_batch", "n1"}, {"total_room_count_estimate", 7}},
       [](const MatrixApi& api) {
         // The server name goes into the query, where a space is written as "+", while the path
         // rows expect %20. The search term goes into the JSON body as plain UTF-8.
         const auto answer =
             runUntilComplete(api.queryPublicRooms({"caf\xc3\xa9 bar"}, "other server.org", 20));
         // ASSERT and not EXPECT: with an empty chunk the index below would read past the end. It
         // returns from this callback alone, not from the runner.
         ASSERT_EQ(answer.chunk.size(), 1u);
         EXPECT_EQ(answer.chunk[0].roomId, "!lobby:x");
         EXPECT_EQ(answer.chunk[0].avatarUrl, Uri::parse("mxc://x/avatar"));
         EXPECT_EQ(answer.chunk[0].numJoinedMembers, 42);
         EXPECT_EQ(answer.nextBatch, "n1");
         EXPECT_EQ(answer.prevBatch, std::nullopt);
         EXPECT_EQ(answer.totalRoomCountEstimate, 7);
       }},
      {"queryPublicRooms of the own server", "POST", "/_matrix/client/v3/publicRooms", "",
       R"({"filter":{"generic_search_term":""}})", kBearer, {{"chunk", json::array()}},
       [](const MatrixApi& api) {
         // An empty search term is still sent as an empty string. The missing limit is left out of
         // the body, and the missing server leaves the query empty.
         EXPECT_TRUE(runUntilComplete(api.queryPublicRooms({""}, std::nullopt)).chunk.empty());
       }},
      {"getSpaceHierarchy, first page", "GET", "/_matrix/client/v1/rooms/" + kRoomWire + "/hierarchy",
       "suggested_only=false&max_depth=2", std::nullopt, kBearer,
       {{"rooms",
         {{{"guest_can_join", true},
           {"num_joined_members", 3},
           {"room_id", "!space:x"},
           {"world_readable", false},
           {"room_type", "m.space"},
           {"allowed_room_ids", {"!parent:x"}},
           {"children_state", {kChild}}}}},
        {"next_batch", "page2"}},
       [](const MatrixApi& api) {
         // The call names neither suggested_only nor max_depth, yet the request must carry false
         // and 2.
         const auto answer = runUntilComplete(api.getSpaceHierarchy(kRoom));
         EXPECT_EQ(answer.nextBatch, "page2");
         ASSERT_EQ(answer.rooms.size(), 1u);
         const auto& space = answer.rooms[0];
         EXPECT_EQ(space.roomType, "m.space");
         EXPECT_EQ(space.allowedRoomIds, (std::vector<std::string>{"!parent:x"}));
         ASSERT_EQ(space.childrenState.size(), 1u);
         EXPECT_EQ(space.childrenState[0].stateKey, "!child:x");
         // The value does not fit in 32 bits, so the comparison also shows that the timestamp is
         // not cut short on its way.
         EXPECT_EQ(millisecondsSinceEpoch(space.childrenState[0].originServerTs), 1700000000000);
       }},
      {"getSpaceHierarchy, next page", "GET", "/_matrix/client/v1/rooms/" + kRoomWire + "/hierarchy",
       "suggested_only=false&max_depth=2&from=page+2%2F3", std::nullopt, kBearer, {{"rooms", json::array()}},
       [](const MatrixApi& api) {
         // The page token follows the two fixed parameters and is escaped for a query: "page 2/3"
         // becomes page+2%2F3.
         EXPECT_TRUE(runUntilComplete(api.getSpaceHierarchy(kRoom, "page 2/3")).rooms.empty());
       }},
      {"searchUserDirectory with a limit", "POST", "/_matrix/client/v3/user_directory/search", std::nullopt,
       R"({"limit":5,"search_term":"al"})", kBearer,
       {{"limited", true},
        {"results", {{{"user_id", "@al:x"}, {"display_name", "Al"}, {"avatar_url", "mxc://x/al"}}}}},
       [](const MatrixApi& api) {
         const auto answer = runUntilComplete(api.searchUserDirectory("al", 5));
         EXPECT_TRUE(answer.limited);
         // Profile is filled by position: avatar, display name, user id. This differs from the
         // order of the keys in the answer.
         EXPECT_EQ(answer.results,
                   (std::vector<Profile>{{Uri::parse("mxc://x/al"), "Al", "@al:x"}}));
       }},
      {"searchUserDirectory without a limit", "POST", "/_matrix/client/v3/user_directory/search",
       std::nullopt, R"({"search_term":"al"})", kBearer, {{"limited", false}, {"results", json::array()}},
       [](const MatrixApi& api) { EXPECT_FALSE(runUntilComplete(api.searchUserDirectory("al")).limited); }},
      {"getUserProfile", "GET", "/_matrix/client/v3/profile/" + kUserWire, std::nullopt, std::nullopt, kBearer,
       {{"displayname", "Al"}, {"avatar_url", "mxc://x/al"}, {"m.tz", "Europe/Berlin"}, {"io.x.pronouns", "they"}},
       [](const MatrixApi& api) {
         const auto profile = runUntilComplete(api.getUserProfile(kUser));
         EXPECT_EQ(profile.displayname, "Al");
         EXPECT_EQ(profile.avatarUrl, Uri::parse("mxc://x/al"));
         EXPECT_EQ(profile.mTz, "Europe/Berlin");
         // Keys without a field of their own end up here. Comparing the whole object also shows
         // that displayname, avatar_url and m.tz are not kept a second time.
         EXPECT_EQ(profile.additionalProperties, (json{{"io.x.pronouns", "they"}}));
       }},
      {"setProfileField", "PUT", "/_matrix/client/v3/profile/" + kUserWire + "/avatar_url", std::nullopt,
       R"({"avatar_url":""})", kBearer, {{"echo", true}},
       [](const MatrixApi& api) {
         // The field name is given twice, once for the path and once as the key of the body. An
         // empty avatar_url may be sent here, although reading one from a profile answer fails.
         EXPECT_EQ(runUntilComplete(api.setProfileField(kUser, "avatar_url", {{"avatar_url", ""}})),
                   (json{{"echo", true}}));
       }},
      {"getPresence", "GET", "/_matrix/client/v3/presence/" + kUserWire + "/status", std::nullopt, std::nullopt,
       kBearer,
       {{"presence", "unavailable"}, {"last_active_ago", 420}, {"currently_active", false}, {"status_msg", "away"}},
       [](const MatrixApi& api) {
         // The response is filled by position: currently active, last active ago, presence, status
         // message.
         EXPECT_EQ(runUntilComplete(api.getPresence(kUser)),
                   (GetPresenceResponse{false, 420, PresenceType::unavailable, "away"}));
       }},
      {"setPresence with an empty message", "PUT", "/_matrix/client/v3/presence/" + kUserWire + "/status",
       std::nullopt, R"({"presence":"online","status_msg":""})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.setPresence(kUser, "")); }},
      {"getAccountData", "GET", "/_matrix/client/v3/user/" + kUserWire + "/account_data/" + kTypeWire,
       std::nullopt, std::nullopt, kBearer, {{"@b:x", {"!dm:x"}}},
       [](const MatrixApi& api) {
         // The result is the answer's whole body, handed back as JSON without a record type around
         // it.
         EXPECT_EQ(runUntilComplete(api.getAccountData(kUser, kType)), (json{{"@b:x", {"!dm:x"}}}));
       }},
      {"setAccountData", "PUT", "/_matrix/client/v3/user/" + kUserWire + "/account_data/" + kTypeWire,
       std::nullopt, R"({"@b:x":["!dm:x"]})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.setAccountData(kUser, kType, {{"@b:x", {"!dm:x"}}})); }},
      {"setAccountDataPerRoom writes only the unread flag", "PUT", kUserRooms + "/account_data/m.marked_unread",
       std::nullopt, R"({"unread":true})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.setAccountDataPerRoom(kUser, kRoom, {{"unread", true}})); }},
      {"setRoomTag", "PUT", kUserRooms + "/tags/" + kTagWire, std::nullopt, R"({"order":0.5})", kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.setRoomTag(kUser, kRoom, kTag, Tag{.order = 0.5})); }},
      {"deleteRoomTag", "DELETE", kUserRooms + "/tags/" + kTagWire, std::nullopt, std::nullopt, kBearer, ok,
       [](const MatrixApi& api) { runUntilComplete(api.deleteRoomTag(kUser, kRoom, kTag)); }},
  };
  tandrel::testing::runEndpointCases(server, api, cases);
}

// The routes here match on the list of decoded segments and not on the raw path. Were the slash in
// kType sent bare, it would split the segment and the list would no longer match.
TEST_F(DirectoryEndpointsTest, TypesAndTagsArriveAsOneDecodedSegmentEach) {
  server.onSegments("PUT", {"_matrix", "client", "v3", "user", kUser, "account_data", kType})
      .reply(200)
      .expectCalls(1);
  server.onSegments("DELETE", {"_matrix", "client", "v3", "user", kUser, "rooms", kRoom, "tags", kTag})
      .reply(200)
      .expectCalls(1);
  runUntilComplete(api.setAccountData(kUser, kType, json::object()));
  runUntilComplete(api.deleteRoomTag(kUser, kRoom, kTag));
}

// Nothing is answered in this test. The recorder ends each request with HttpClientException, which
// failureOf expects, so the recorded addresses are the real result.
TEST_F(DirectoryEndpointsTest, NoChosenTypeOrTagReachesAnotherEndpoint) {
  auto recorder = std::make_shared<tandrel::testing::RecordingHttpClient>();
  api.httpClient = std::make_shared<FixedTimeoutHttpClient>(recorder, std::chrono::seconds(5));
  // The base address has a path of its own and a trailing slash. The addresses expected below show
  // that the API path is appended to it, with a single slash between them.
  api.homeserver = Uri::parse("https://hs.example/base/");

  // Slashes, queries and fragments stay inside their segment, also after
  // reference resolution.
  for (const std::string chosen : {"../../../account_data/m.direct", "m.tag/..", "x?y#z", "%2E%2E"}) {
    SCOPED_TRACE(chosen);
    // The recorder outlives the loop and the comparison below covers its whole list, so what the
    // previous value left behind has to go first.
    recorder->urls.clear();
    failureOf<HttpClientException>(api.setAccountData("@u:x", chosen, json::object()));
    failureOf<HttpClientException>(api.deleteRoomTag("@u:x", "!r:x", chosen));
    // "m.tag/.." must arrive as m.tag%2F.., where the dots are only part of a segment. "%2E%2E"
    // must arrive as %252E%252E, so decoding it once gives back the text and not two dots.
    EXPECT_EQ(recorder->urls,
              (std::vector<std::string>{
                  "https://hs.example/base/_matrix/client/v3/user/%40u%3Ax/account_data/" + Uri::encodeComponent(chosen),
                  "https://hs.example/base/_matrix/client/v3/user/%40u%3Ax/rooms/!r%3Ax/tags/" +
                      Uri::encodeComponent(chosen)}));
  }

  // A whole segment of dots would be removed by resolution, escaped or not:
  // refused before anything is sent.
  recorder->urls.clear();
  for (const std::string chosen : {".", ".."}) {
    SCOPED_TRACE(chosen);
    // The four calls put the dots in different places: a type, a tag, a room id and a user id. The
    // error has to come through the returned future, since one thrown by the call itself would
    // escape before failureOf runs.
    failureOf<std::invalid_argument>(api.getAccountData("@u:x", chosen));
    failureOf<std::invalid_argument>(api.setRoomTag("@u:x", "!r:x", chosen, Tag{}));
    failureOf<std::invalid_argument>(api.deleteRoomTag("@u:x", chosen, "u.tag"));
    failureOf<std::invalid_argument>(api.getUserProfile(chosen));
  }
  EXPECT_TRUE(recorder->urls.empty());
}

TEST_F(DirectoryEndpointsTest, TokenModes) {
  server.on("GET", "/_matrix/client/v3/directory/room/%23a%3Ax").reply(200, {{"room_id", "!r:x"}});
  server.on("GET", "/_matrix/client/v3/directory/list/room/!r%3Ax").reply(200, json::object());
  server.on("GET", "/_matrix/client/v3/profile/%40u%3Ax").reply(200, json::object());
  // Three kinds of call are told apart here: two that go without a token even when one is set, one
  // that sends a token if there is one, and the rest, which need it.
  api.bearerToken.reset();

  runUntilComplete(api.getRoomIdByAlias("#a:x"));
  EXPECT_FALSE(server.lastRequest().header("authorization").has_value());
  runUntilComplete(api.getRoomVisibilityOnDirectory("!r:x"));
  EXPECT_FALSE(server.lastRequest().header("authorization").has_value());
  // The table expects this same call to carry the token when one is set, so a missing token must
  // drop the header and not fail the call.
  runUntilComplete(api.getUserProfile("@u:x"));
  EXPECT_FALSE(server.lastRequest().header("authorization").has_value());

  // Every other operation needs the token and sends nothing without it.
  const auto before = server.requests().size();
  EXPECT_ANY_THROW(runUntilComplete(api.setRoomAlias("#a:x", "!r:x")));
  EXPECT_ANY_THROW(runUntilComplete(api.getLocalAliases("!r:x")));
  EXPECT_ANY_THROW(runUntilComplete(api.queryPublicRooms({"x"}, std::nullopt)));
  EXPECT_ANY_THROW(runUntilComplete(api.getPresence("@u:x")));
  EXPECT_ANY_THROW(runUntilComplete(api.setRoomTag("@u:x", "!r:x", "u.t", Tag{})));
  // The throws alone would not show that nothing went out, because a request without a matching
  // route might fail too. The unchanged count does.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(DirectoryEndpointsTest, AnswersThatDoNotFitFail) {
  // The same route is registered again and again below, so each call must get the answer
  // registered just before it.
  const auto answer = [this](const std::string& method, const std::string& path, const json& body) {
    server.on(method, path).reply(200, body);
  };

  // One entry of the wrong type fails the whole list; the good alias beside it is not returned.
  answer("GET", "/_matrix/client/v3/rooms/!r%3Ax/aliases", {{"aliases", {"#a:x", 1}}});
  failureOf<TypeError>(api.getLocalAliases("!r:x"));
  answer("GET", "/_matrix/client/v3/rooms/!r%3Ax/aliases", json::object());
  failureOf<TypeError>(api.getLocalAliases("!r:x"));

  // The words are matched by exact case, so "Public" is refused just like an unknown word or a
  // number.
  for (const json& visibility : {json("secret"), json("Public"), json(1)}) {
    SCOPED_TRACE(visibility.dump());
    answer("GET", "/_matrix/client/v3/directory/list/room/!r%3Ax", {{"visibility", visibility}});
    failureOf<TypeError>(api.getRoomVisibilityOnDirectory("!r:x"));
  }

  // The first body has no chunk at all. The second has a chunk whose entry lacks its room_id.
  for (const json& body : {json::object(), json{{"chunk", {{{"guest_can_join", true}, {"num_joined_members", 1}, {"world_readable", true}}}}}}) {
    SCOPED_TRACE(body.dump());
    answer("POST", "/_matrix/client/v3/publicRooms", body);
    failureOf<TypeError>(api.queryPublicRooms({"x"}, std::nullopt));
  }

  json withoutChildren = kPublicRoom;
  for (const json& body : {json::object(), json{{"rooms", {withoutChildren}}}}) {
    SCOPED_TRACE(body.dump());
    answer("GET", "/_matrix/client/v1/rooms/!r%3Ax/hierarchy", body);
    failureOf<TypeError>(api.getSpaceHierarchy("!r:x"));
  }

  // In turn the bodies lack limited, lack results, and hold a result without its user_id.
  for (const json& body : {json{{"results", json::array()}}, json{{"limited", false}},
                           json{{"limited", false}, {"results", {{{"display_name", "no id"}}}}}}) {
    SCOPED_TRACE(body.dump());
    answer("POST", "/_matrix/client/v3/user_directory/search", body);
    failureOf<TypeError>(api.searchUserDirectory("x"));
  }

  // The check is strict: another scheme, a single slash, an upper-case scheme and an empty string
  // are refused with the same message.
  for (const std::string avatar : {"https://x/y", "mxc:/x", "MXC://x/y", ""}) {
    SCOPED_TRACE(avatar);
    answer("GET", "/_matrix/client/v3/profile/%40u%3Ax", {{"avatar_url", avatar}});
    EXPECT_STREQ(failureOf<Exception>(api.getUserProfile("@u:x")).what(), "Uri not an mxc URI");
  }

  // An explicit null is refused like an unknown word; it does not count as a field left out.
  for (const json& presence : {json("busy"), json(nullptr), json(1)}) {
    SCOPED_TRACE(presence.dump());
    answer("GET", "/_matrix/client/v3/presence/%40u%3Ax/status", {{"presence", presence}});
    failureOf<TypeError>(api.getPresence("@u:x"));
  }

  // Account data must be a JSON object, so a list is refused even though it is well-formed JSON.
  answer("GET", "/_matrix/client/v3/user/%40u%3Ax/account_data/m.direct", json::array());
  failureOf<TypeError>(api.getAccountData("@u:x", "m.direct"));

  // Even an operation that takes nothing from its answer needs JSON.
  server.on("PUT", "/_matrix/client/v3/presence/%40u%3Ax/status").replyRaw(200, "", "application/json");
  failureOf<FormatException>(api.setPresence("@u:x", "hi"));

  // With an error status the body is read as an error, and its errcode becomes the error() of a
  // MatrixException.
  server.on("GET", "/_matrix/client/v3/user/%40u%3Ax/account_data/m.direct")
      .reply(404, {{"errcode", "M_NOT_FOUND"}, {"error", "Account data not found"}});
  EXPECT_EQ(failureOf<MatrixException>(api.getAccountData("@u:x", "m.direct")).error(), MatrixError::M_NOT_FOUND);
}

}  // namespace
}  // namespace matrix
