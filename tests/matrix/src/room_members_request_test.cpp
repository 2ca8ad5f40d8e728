// Members requested from the store and the loopback FakeHomeserver.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/fake_homeserver_room_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserverRoomTest;
using tandrel::testing::LogCapture;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::Route;
using tandrel::testing::runUntil;
using tandrel::testing::runUntilComplete;

// The body a homeserver gives for a missing member or profile; the tests pair it with status 404.
const json kNotFound = {{"errcode", "M_NOT_FOUND"}, {"error", "Not found"}};

// Builds one entry of a members answer. The user is both sender and state key, and the event id is
// derived from it, so "@a:x" gives "$m@a:x" and entries for different users don't collide.
json memberEvent(const std::string& id, const std::string& membership,
                 std::optional<std::string> name = std::nullopt) {
  json content = {{"membership", membership}};
  // Without a name the key is left out altogether, rather than sent as null or empty text.
  if (name) content["displayname"] = *name;
  return {{"type", "m.room.member"}, {"state_key", id},       {"sender", id},
          {"content", content},      {"event_id", "$m" + id}, {"origin_server_ts", 5},
          {"room_id", "!r/1:x"}};
}

class RoomMembersRequestTest : public FakeHomeserverRoomTest {
 protected:
  void SetUp() override {
    FakeHomeserverRoomTest::SetUp();
    // The invite test depends on this id: its invite event carries "@me:x" as state key and so is
    // the client's own membership.
    account.client().userID = "@me:x";
    account.client().rooms.push_back(room);
  }
  // The room id contains a slash. Matching by segment needs the client to escape it, since a bare
  // slash would split the id in two and miss the route. The returned route lets a test set the
  // answer and the expected number of calls.
  Route& memberState(const std::string& id) {
    return server.onSegments(
        "GET", {"_matrix", "client", "v3", "rooms", "!r/1:x", "state", "m.room.member", id});
  }
  Route& profile(const std::string& id) {
    return server.onSegments("GET", {"_matrix", "client", "v3", "profile", id});
  }
  Route& members() {
    return server.onSegments("GET", {"_matrix", "client", "v3", "rooms", "!r/1:x", "members"});
  }
  // Keeps the order of the list, so comparisons check the order as well as the members.
  std::vector<std::string> ids(const std::vector<User>& users) {
    std::vector<std::string> result;
    for (const auto& user : users) result.push_back(user.id());
    return result;
  }
};

// Both calls are made before either is awaited, so the second finds the first still running and
// shares its answer. The route expects a single call.
TEST_F(RoomMembersRequestTest, ConcurrentRequestsForOneUserShareOneServerRequest) {
  memberState("@b:x").reply(200, {{"membership", "join"}, {"displayname", "Bee"}}).expectCalls(1);
  int updates = 0;
  auto subscription = room->onUpdate.stream().listen([&](const std::string&) { ++updates; });

  auto first = room->requestUser("@b:x");
  auto second = room->requestUser("@b:x");
  const auto a = runUntilComplete(first);
  const auto b = runUntilComplete(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->displayName(), "Bee");
  EXPECT_EQ(b->displayName(), "Bee");
  // The cache holds running requests, not results: once both have finished no entry is left, and
  // the member is found in the room state instead.
  EXPECT_TRUE(room->userRequestCache.empty());
  ASSERT_TRUE(room->getState("m.room.member", "@b:x"));
  // Update events may still be queued when the futures complete. Draining the queue first makes
  // the count below catch a second update too.
  pumpEventQueue();
  EXPECT_EQ(updates, 1);
  // Stored while the room is partial, so another start finds it without the server.
  EXPECT_EQ(runUntilComplete(account.storage().getUser("@b:x", room))->displayName(), "Bee");
}

// The first two calls overlap and make one server request; the third starts after they ended and
// makes another, which gives the two expected. A failed lookup is thus not remembered.
TEST_F(RoomMembersRequestTest, ARequestAfterTheLastOneEndedAsksAgain) {
  memberState("@gone:x").reply(404, kNotFound).expectCalls(2);
  // With requestProfile off, a 404 for the member ends the lookup with no user and no error.
  auto first = room->requestUser("@gone:x", {.requestProfile = false});
  auto second = room->requestUser("@gone:x", {.requestProfile = false});
  EXPECT_EQ(runUntilComplete(first), std::nullopt);
  EXPECT_EQ(runUntilComplete(second), std::nullopt);
  EXPECT_EQ(runUntilComplete(room->requestUser("@gone:x", {.requestProfile = false})),
            std::nullopt);
  // A lookup that found nobody must not leave a made-up member in the room state.
  EXPECT_FALSE(room->getState("m.room.member", "@gone:x"));
}

// Overlapping calls are joined only if their options agree. Here both ask for the member state,
// two calls, and just the first goes on to the profile, one call.
TEST_F(RoomMembersRequestTest, CallsThatDifferInAnOptionRunSeparately) {
  memberState("@gone:x").reply(404, kNotFound).expectCalls(2);
  profile("@gone:x").reply(404, kNotFound).expectCalls(1);
  // ignoreErrors turns the profile's 404 into an empty result; without it the same answer is
  // thrown.
  auto withProfile = room->requestUser("@gone:x", {.ignoreErrors = true});
  auto withoutProfile = room->requestUser("@gone:x", {.requestProfile = false});
  EXPECT_EQ(runUntilComplete(withProfile), std::nullopt);
  EXPECT_EQ(runUntilComplete(withoutProfile), std::nullopt);
}

// A 404 for the member state leads on to the profile. Its name and avatar are put into a member
// with membership leave, since the user isn't in the room.
TEST_F(RoomMembersRequestTest, ANonMemberWithAProfileBecomesALeftMember) {
  memberState("@p:x").reply(404, kNotFound).expectCalls(1);
  profile("@p:x").reply(200, {{"displayname", "Pat"}, {"avatar_url", "mxc://x/p"}}).expectCalls(1);
  const auto user = runUntilComplete(room->requestUser("@p:x"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->membership(), Membership::leave);
  EXPECT_EQ(user->displayName(), "Pat");
  EXPECT_EQ(user->avatarUrl()->toString(), "mxc://x/p");
  // The built member is kept in memory as well, so this synchronous lookup finds the name without
  // asking again.
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@p:x").displayName(), "Pat");
}

// The member is in memory as banned and has no name. No member state route is set, so only the
// profile is fetched; it adds the name, while the ban stays and isn't replaced by leave.
TEST_F(RoomMembersRequestTest, AMemberWhoLeftWithoutNameGetsTheProfileNameAndKeepsItsMembership) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.partial = false; });
  room->setState(std::make_shared<User>("@l:x", room, "ban"));
  profile("@l:x").reply(200, {{"displayname", "Lee"}}).expectCalls(1);
  const auto user = runUntilComplete(room->requestUser("@l:x"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->membership(), Membership::ban);
  EXPECT_EQ(user->displayName(), "Lee");
}

// Each case runs twice with the same answer: once ignored, giving no user and a log line, and once
// not ignored, giving an exception. The status picks the level: 404 is logged as verbose, 403 as a
// warning.
TEST_F(RoomMembersRequestTest, ProfileFailuresAreLoggedOnlyWhenIgnored) {
  struct Case {
    int status;
    json body;
    Level level;
    std::string title;
  };
  const std::vector<Case> cases = {
      {404, kNotFound, Level::verbose,
       "Unable to request the profile @q:x from the server (user not found)"},
      {403,
       {{"errcode", "M_FORBIDDEN"}, {"error", "no"}},
       Level::warning,
       "Unable to request the profile @q:x from the server"},
  };
  // No call count is set, because the loop makes four requests and each has to get past the member
  // state before it reaches the profile.
  memberState("@q:x").reply(404, kNotFound);
  for (const auto& c : cases) {
    profile("@q:x").reply(c.status, c.body);
    // Created anew in each round, so titles from the case before can't satisfy this one.
    LogCapture logs;
    EXPECT_EQ(runUntilComplete(room->requestUser("@q:x", {.ignoreErrors = true})), std::nullopt);
    const auto titles = logs.titles(c.level);
    // Searches the titles instead of comparing the whole list, so other lines at the same level
    // don't matter.
    EXPECT_NE(std::find(titles.begin(), titles.end(), c.title), titles.end()) << c.title;
    EXPECT_THROW(runUntilComplete(room->requestUser("@q:x")), MatrixException);
  }
}

// The answer has status 200 but a body that can't be parsed. Unlike a 404 for the member, which
// yields no user, this reaches the caller unless ignoreErrors is set.
TEST_F(RoomMembersRequestTest, StateFailuresOtherThanServerErrorsPassUnlessIgnored) {
  memberState("@z:x").replyRaw(200, "not json", "application/json");
  // Accepts any exception type, since this failure comes from reading the body and not from an
  // error the server reported.
  EXPECT_ANY_THROW(runUntilComplete(room->requestUser("@z:x", {.requestProfile = false})));
  // Starts after the throwing call, so the exact list below covers just the ignored one.
  LogCapture logs;
  EXPECT_EQ(
      runUntilComplete(room->requestUser("@z:x", {.ignoreErrors = true, .requestProfile = false})),
      std::nullopt);
  EXPECT_EQ(logs.titles(Level::warning),
            std::vector<std::string>{"Unable to request the user @z:x from the server"});
}

// The fallback returns at once with a bare user and starts a request behind it. The second call
// comes while that request runs and joins it, so the server is asked once.
TEST_F(RoomMembersRequestTest, FallbackStartsOneRequestAndALaterCallFindsTheMember) {
  memberState("@b:x").reply(200, {{"membership", "join"}, {"displayname", "Bee"}}).expectCalls(1);
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@b:x").displayName(), std::nullopt);
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@b:x").displayName(), std::nullopt);
  // The caller gets no future for the background request, so its end is seen by the member
  // appearing in the state.
  runUntil([&] { return room->getState("m.room.member", "@b:x") != nullptr; });
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@b:x").calcDisplayname(), "Bee");
}

// The same unknown user is both the room's hero and the one typing. The localpart "bee_b" is shown
// as "Bee B" until the fetched name "Beatrice" replaces it in both places.
TEST_F(RoomMembersRequestTest, RoomNameAndTypingUsersFetchUnknownMembersInTheBackground) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.partial = false; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mHeroes = std::vector<std::string>{"@bee_b:x"}; });
  room->setEphemeral(BasicEvent("m.typing", {{"user_ids", {"@bee_b:x"}}}));
  memberState("@bee_b:x")
      .reply(200, {{"membership", "join"}, {"displayname", "Beatrice"}})
      .expectCalls(1);
  // Until the member arrives, its localpart stands in; both views share the
  // one request.
  EXPECT_EQ(room->getLocalizedDisplayname(), "Group with Bee B");
  EXPECT_EQ(room->typingUsers().at(0).calcDisplayname(), "Bee B");
  runUntil([&] { return room->getState("m.room.member", "@bee_b:x") != nullptr; });
  EXPECT_EQ(room->getLocalizedDisplayname(), "Group with Beatrice");
  EXPECT_EQ(room->typingUsers().at(0).calcDisplayname(), "Beatrice");
}

// Five joined members are announced but at most one is known, so the list counts as incomplete and
// both requests go to the server. The encryption event set between them is what makes the second
// one keep its members.
TEST_F(RoomMembersRequestTest, FetchedMembersEnterMemoryAndStoreOnlyInEncryptedRooms) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = 5; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mInvitedMemberCount = 0; });
  members()
      .reply(200, {{"chunk",
                    {memberEvent("@a:x", "join"), memberEvent("@l:x", "leave"),
                     memberEvent("@k:x", "knock")}}})
      .expectCalls(2);

  // The default filter leaves out "@l:x", who left, but keeps the knocking "@k:x".
  const auto plain = runUntilComplete(room->requestParticipants());
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"@a:x", "@k:x"}));
  EXPECT_FALSE(room->getState("m.room.member", "@a:x"));
  EXPECT_TRUE(runUntilComplete(account.storage().getUsers(room)).empty());

  room->setState(std::make_shared<StrippedStateEvent>(
      "m.room.encryption", json{{"algorithm", "m.megolm.v1.aes-sha2"}}, "@a:x", ""));
  const auto encrypted = runUntilComplete(room->requestParticipants({Membership::join}));
  EXPECT_EQ(ids(encrypted), std::vector<std::string>{"@a:x"});
  // Only joined members were asked for, yet the one who left can now be read from memory: the
  // filter applies to the returned list, not to what is kept.
  EXPECT_EQ(ids(room->getParticipants({Membership::leave})), std::vector<std::string>{"@l:x"});
  EXPECT_EQ(runUntilComplete(account.storage().getUsers(room)).size(), 3u)
      << "members the filter drops are stored too";
}

// Storing one joined member against a summary of one joined and none invited makes the list
// complete. No members route exists at first, so the answer can't come from the server.
TEST_F(RoomMembersRequestTest, ACompleteStoredListAnswersWithoutTheServer) {
  // Written straight to the store and not through setState(), so the room has to load the member
  // from there.
  runUntilComplete(account.client().database()->transaction([&] {
    return account.storage().storeEventUpdate(room->id,
                                              std::make_shared<User>("@a:x", room, "join"),
                                              EventUpdateType::state, account.client());
  }));
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = 1; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mInvitedMemberCount = 0; });
  EXPECT_EQ(ids(runUntilComplete(room->requestParticipants())), std::vector<std::string>{"@a:x"});

  members()
      .reply(200, {{"chunk", {memberEvent("@a:x", "join"), memberEvent("@b:x", "join")}}})
      .expectCalls(1);
  // The summary still says one member, so the stored list looks complete. refreshList asks the
  // server all the same, and the new "@b:x" appears.
  EXPECT_EQ(ids(runUntilComplete(room->requestParticipants({Membership::join}, false, false,
                                                           /*refreshList=*/true))),
            (std::vector<std::string>{"@a:x", "@b:x"}));
}

// The server sends an empty list, yet the warning speaks of 101 participants: the number comes
// from the summary, not from the answer.
TEST_F(RoomMembersRequestTest, ManyMembersToStoreAreWarnedAbout) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = 101; });
  members().reply(200, {{"chunk", json::array()}});
  LogCapture logs;
  // The room isn't encrypted, so caching is chosen explicitly in both calls. The first one stores
  // nothing and has to stay quiet.
  runUntilComplete(room->requestParticipants({Membership::join}, false, /*cache=*/false));
  EXPECT_TRUE(logs.titles(Level::warning).empty()) << "nothing is stored";
  runUntilComplete(room->requestParticipants({Membership::join}, false, /*cache=*/true));
  EXPECT_EQ(logs.titles(Level::warning),
            std::vector<std::string>{
                "Loading a list of 101 participants for the room !r/1:x.\n"
                "  This may affect the performance. Please make sure to not unnecessary\n"
                "  request so many participants or suppress this warning."});
}

// Covers three states of the hero list. Filled, it gives the users in the server's order, "@z:x"
// before "@a:x"; empty, it gives none; absent, the partner named in m.direct is used.
TEST_F(RoomMembersRequestTest, HeroesInTheirOrderWithBareUsersForTheUnknown) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.partial = false; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mHeroes = std::vector<std::string>{"@z:x", "@a:x"}; });
  room->setState(std::make_shared<User>("@a:x", room, "join", "Ann"));
  // Neither the member state nor the profile is found, so this hero ends up as a user with empty
  // content instead of being dropped from the list.
  memberState("@z:x").reply(404, kNotFound).expectCalls(1);
  profile("@z:x").reply(404, kNotFound).expectCalls(1);
  // Present from the start, though it must not show while the hero list is filled.
  account.client().accountData.insert_or_assign(
      "m.direct", BasicEvent("m.direct", {{"@partner:x", {"!r/1:x"}}}));
  const auto heroes = runUntilComplete(room->loadHeroUsers());
  EXPECT_EQ(ids(heroes), (std::vector<std::string>{"@z:x", "@a:x"}));
  EXPECT_EQ(heroes[0].content, json::object());
  EXPECT_EQ(heroes[1].displayName(), "Ann");

  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mHeroes = std::vector<std::string>{}; });
  EXPECT_TRUE(runUntilComplete(room->loadHeroUsers()).empty());
  // Resetting differs from the empty list above: an absent value says that the server named no
  // heroes at all, which opens the way to the direct chat partner.
  room->updateInfo([](matrix::RoomInfo& info) { info.summary.mHeroes.reset(); });
  room->setState(std::make_shared<User>("@partner:x", room, "join", "Partner"));
  EXPECT_EQ(ids(runUntilComplete(room->loadHeroUsers())),
            std::vector<std::string>{"@partner:x"});
}

// Loading heroes has a side effect for invites: the inviter is read from the sender of the own
// member event and fetched, so that the name is ready to show.
TEST_F(RoomMembersRequestTest, AnInviteLoadsTheOwnMemberAndTheInviter) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.partial = false; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  room->setState(std::make_shared<StrippedStateEvent>(
      "m.room.member", json{{"membership", "invite"}}, "@inviter:x", "@me:x"));
  memberState("@inviter:x")
      .reply(200, {{"membership", "join"}, {"displayname", "Ivy"}})
      .expectCalls(1);
  // The returned list is empty because the room has no heroes; the fetched inviter is found in
  // memory afterwards.
  EXPECT_TRUE(runUntilComplete(room->loadHeroUsers()).empty());
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@inviter:x").displayName(), "Ivy");
}

}  // namespace
}  // namespace matrix
