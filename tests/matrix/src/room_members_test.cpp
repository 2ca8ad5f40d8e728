// Members of a room as seen from memory: names, memberships, participant lists.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Works from memory with no server set up. The order of the members matters: the directory has to
// exist before the database is opened in it, and the room needs the client. They are destroyed in
// reverse.
class RoomMembersTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  // The user is sender and state key at once, and the event id is "$" plus the user id. Content is
  // passed whole, so a test can leave out or distort single keys.
  std::shared_ptr<Event> memberEvent(const std::string& id, json content) {
    return std::make_shared<Event>(std::move(content), "m.room.member", "$" + id, id,
                                   timestampFromMilliseconds(1), room,
                                   Event::Fields{.stateKey = id});
  }
};

// Changes this one text and inherits the rest, so a difference in the result can come only from
// it.
class FrenchUnknown : public MatrixDefaultLocalizations {
 public:
  std::string unknownUser() const override { return "Inconnu"; }
};

// An empty or non-text displayname is passed over for the localpart. Underscores turn into spaces,
// those at the ends are dropped, and each word gets a capital while its other letters stay:
// "john_doe_" gives "John Doe", "a__b" gives "A  B" with two spaces, "iPhone" gives "IPhone". A
// state key that isn't a user id gives empty text; a missing one gives the localized unknown user.
TEST_F(RoomMembersTest, DisplayNameFallsBackToTheTitleCasedLocalpart) {
  struct Case {
    std::optional<std::string> stateKey;
    json content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"@john_doe_:x", json::object(), "John Doe"},
      {"@anna_maria:x", {{"displayname", ""}}, "Anna Maria"},
      {"@anna:x", {{"displayname", "Ann"}}, "Ann"},
      {"@anna:x", {{"displayname", 5}}, "Anna"},
      {"@a__b:x", json::object(), "A  B"},
      {"@_x_:x", json::object(), "X"},
      {"@élise:x", json::object(), "Élise"},
      {"@iPhone:x", json::object(), "IPhone"},
      {"not an id", json::object(), ""},
      {std::nullopt, json::object(), "Unknown user"},
  };
  for (const auto& c : cases) {
    // The sender is the same "@s:x" throughout and shows up in no result: the name is taken from
    // the state key.
    const User user(c.content, "@s:x", c.stateKey, room);
    EXPECT_EQ(user.calcDisplayname(), c.expected) << c.stateKey.value_or("(none)");
  }
  // Without a state key the text comes from the localizations passed in, not from a fixed string.
  EXPECT_EQ(User(json::object(), "@s:x", std::nullopt, room).calcDisplayname(FrenchUnknown()),
            "Inconnu");
}

// The match is exact and needs text: "Leave" with a capital and the number 1 both read as join,
// just like a missing membership.
TEST_F(RoomMembersTest, MembershipReadsJoinUnlessItNamesAMember) {
  struct Case {
    json content;
    Membership expected;
  };
  for (const auto& c : std::vector<Case>{{json::object(), Membership::join},
                                         {{{"membership", "knock"}}, Membership::knock},
                                         {{{"membership", "ban"}}, Membership::ban},
                                         {{{"membership", "Leave"}}, Membership::join},
                                         {{{"membership", 1}}, Membership::join}}) {
    EXPECT_EQ(User(c.content, "@b:x", "@b:x", room).membership(), c.expected) << c.content.dump();
  }
}

// For leave and ban, a name or avatar that is missing, null or not text is taken from the previous
// content, while valid text wins over it. A joined member gets no such fallback, so a name it
// removed stays removed.
TEST_F(RoomMembersTest, NameAndAvatarFallBackToThePreviousContentWhenNotText) {
  const json previous = {{"displayname", "Bee"}, {"avatar_url", "mxc://x/bee"}};
  struct Case {
    json content;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
  };
  const std::vector<Case> cases = {
      {{{"membership", "leave"}}, "Bee", "mxc://x/bee"},
      {{{"membership", "leave"}, {"displayname", nullptr}, {"avatar_url", nullptr}},
       "Bee",
       "mxc://x/bee"},
      {{{"membership", "ban"}, {"displayname", 5}, {"avatar_url", json::object()}},
       "Bee",
       "mxc://x/bee"},
      {{{"membership", "leave"}, {"displayname", "Bea"}, {"avatar_url", "mxc://x/bea"}},
       "Bea",
       "mxc://x/bea"},
      // A joined member shows only what it has now.
      {{{"membership", "join"}, {"displayname", nullptr}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const User user(c.content, "@b:x", "@b:x", room, previous);
    EXPECT_EQ(user.displayName(), c.name) << c.content.dump();
    const auto avatar = user.avatarUrl();
    // Turns the optional address into optional text, so that an absent avatar compares as absent
    // and not as an empty string.
    EXPECT_EQ(avatar ? std::optional(avatar->toString()) : std::nullopt, c.avatar)
        << c.content.dump();
  }
}

// The display name takes no part, so a renamed member is still the same one in a set or map. Equal
// users must have equal hashes; the three unequal ones each differ in a single property.
TEST_F(RoomMembersTest, EqualityAndHashFollowIdRoomAndMembership) {
  const auto other = std::make_shared<Room>("!o:x", account.client());
  const User a("@b:x", room, "join", "Bee");
  const User sameButName("@b:x", room, "join", "Other name");
  EXPECT_EQ(a, sameButName);
  EXPECT_EQ(a.hashCode(), sameButName.hashCode());
  EXPECT_FALSE(a == User("@b:x", room, "leave"));
  EXPECT_FALSE(a == User("@c:x", room, "join"));
  EXPECT_FALSE(a == User("@b:x", other, "join"));
  // Shows that the membership goes into the hash and not just into the comparison.
  EXPECT_NE(a.hashCode(), User("@b:x", room, "leave").hashCode());
}

// Members enter the state as full events, as User objects and as stripped events, and each form
// must come back as a User. Lists are sorted by id: "@invite:x" comes before "@join:x", though it
// was added later.
TEST_F(RoomMembersTest, ParticipantsComeFromMemoryInEveryForm) {
  room->setState(memberEvent("@join:x", {{"membership", "join"}}));
  room->setState(std::make_shared<User>("@invite:x", room, "invite"));
  room->setState(std::make_shared<StrippedStateEvent>(
      "m.room.member", json{{"membership", "knock"}}, "@knock:x", "@knock:x"));
  room->setState(memberEvent("@leave:x", {{"membership", "leave"}}));
  room->setState(memberEvent("@ban:x", {{"membership", "ban"}}));

  const auto ids = [](const std::vector<User>& users) {
    std::vector<std::string> result;
    for (const auto& user : users) result.push_back(user.id());
    return result;
  };
  EXPECT_EQ(ids(room->getParticipants()),
            (std::vector<std::string>{"@invite:x", "@join:x", "@knock:x"}));
  // The order of the filter has no effect either: leave is named first, but "@ban:x" leads the
  // result.
  EXPECT_EQ(ids(room->getParticipants({Membership::leave, Membership::ban})),
            (std::vector<std::string>{"@ban:x", "@leave:x"}));
  // The stripped event was built without a room, so the room id has to be supplied on conversion.
  EXPECT_EQ(room->getParticipants({Membership::knock}).front().roomId(), "!r:x");
}

// Memory holds two joined members, "@a:x" and "@b:x", and one invited; the one who left isn't
// counted. Only 2/1 matches. A count that is absent, too high (3 joined) or too low (0 invited)
// makes the list incomplete.
TEST_F(RoomMembersTest, ParticipantListIsCompleteWhenTheSummaryCountsMatch) {
  room->setState(memberEvent("@a:x", {{"membership", "join"}}));
  room->setState(memberEvent("@b:x", json::object()));  // reads as join
  room->setState(memberEvent("@c:x", {{"membership", "invite"}}));
  room->setState(memberEvent("@d:x", {{"membership", "leave"}}));
  struct Case {
    std::optional<std::int64_t> joined, invited;
    bool complete;
  };
  for (const auto& c : std::vector<Case>{{2, 1, true},
                                         {2, std::nullopt, false},
                                         {std::nullopt, 1, false},
                                         {3, 1, false},
                                         {2, 0, false}}) {
    room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = c.joined; });
    room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mInvitedMemberCount = c.invited; });
    // An absent count is printed as -1, which no real count can be.
    EXPECT_EQ(room->participantListComplete(), c.complete)
        << c.joined.value_or(-1) << "/" << c.invited.value_or(-1);
  }
}

// The text "no id" isn't a user id, so the fallback gives a bare user and starts no request, as
// the empty cache confirms. That user reads as joined, because its content names no membership.
TEST_F(RoomMembersTest, MemberFromMemoryOrABareFallbackWithoutRequest) {
  room->setState(memberEvent("@b:x", {{"membership", "invite"}, {"displayname", "Bee"}}));
  const auto known = room->unsafeGetUserFromMemoryOrFallback("@b:x");
  EXPECT_EQ(known.membership(), Membership::invite);
  EXPECT_EQ(known.displayName(), "Bee");

  const auto unknown = room->unsafeGetUserFromMemoryOrFallback("no id");
  EXPECT_EQ(unknown.id(), "no id");
  EXPECT_EQ(unknown.membership(), Membership::join);
  EXPECT_EQ(unknown.content, json::object());
  EXPECT_TRUE(room->userRequestCache.empty());
}

// The room outlives its client here. requestUser() throws from the call itself, not through its
// future, and must leave no cache entry that would look like a running request.
TEST_F(RoomMembersTest, ARoomWhoseClientIsGoneRefusesRequestsAndKeepsNoEntry) {
  // Borrows the database of the fixture's account, which stays alive, so only the client is gone.
  auto client = std::make_shared<Client>("other", account.client().database());
  const auto orphan = std::make_shared<Room>("!o:x", *client);
  client.reset();
  EXPECT_THROW((void)orphan->requestUser("@b:x"), tandrel::async::StateError);
  EXPECT_TRUE(orphan->userRequestCache.empty());
  // The synchronous lookup can't fetch anything either, but it still answers with a bare user and
  // lets no exception through.
  EXPECT_EQ(orphan->unsafeGetUserFromMemoryOrFallback("@b:x").id(), "@b:x");
}

}  // namespace
}  // namespace matrix
