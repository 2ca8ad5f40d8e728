/*
 * Sorts member events into kinds of change such as kick, join or rename, and checks the kind for
 * each step. The fixture builds events with a chosen previous content, sender and state key, and
 * roomMemberChangeType judges them. Where the membership changes, the two memberships and the
 * sender decide; where a member stays joined, the profile fields do. An event of another type is
 * refused with an exception.
 */
#include "matrix/src/models/room_member_change_type.hpp"

#include <gtest/gtest.h>

#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

class RoomMemberChangeTypeTest : public ::testing::Test {
 protected:
  Event memberEvent(json content, std::optional<json> previous, std::string sender,
                    std::optional<std::string> stateKey) {
    Event::Fields fields{.stateKey = std::move(stateKey)};
    // The old content travels inside the unsigned data and not in a field of its own; nullopt
    // leaves that data unset.
    if (previous) fields.unsignedData = json{{"prev_content", *previous}};
    return Event(std::move(content), "m.room.member", "$e", std::move(sender),
                 timestampFromMilliseconds(1), room, std::move(fields));
  }

  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());
};

TEST_F(RoomMemberChangeTypeTest, ClassifiesByPreviousAndNewMembership) {
  using T = RoomMemberChangeType;
  struct Case {
    std::string prev;  // "-" for no previous content
    std::string now;
    bool bySelf;
    T expected;
  };
  // The same step can have different meanings: invite to leave is a rejection when the member
  // sends it and a withdrawal when someone else does. Steps without a kind of their own, such as
  // ban to join or knock to leave, give other.
  const Case cases[] = {
      {"invite", "join", true, T::acceptInvite},   {"invite", "leave", true, T::rejectInvite},
      {"invite", "leave", false, T::withdrawInvitation},
      {"leave", "join", true, T::join},            {"-", "join", true, T::join},
      {"", "join", true, T::join},                 {"join", "ban", false, T::ban},
      {"join", "leave", false, T::kick},           {"join", "leave", true, T::leave},
      {"invite", "ban", false, T::ban},            {"ban", "leave", false, T::unban},
      {"leave", "invite", false, T::invite},       {"-", "invite", false, T::invite},
      {"leave", "knock", true, T::knock},          {"ban", "join", true, T::other},
      {"knock", "leave", true, T::other},          {"leave", "leave", true, T::other},
      {"invite", "invite", false, T::other},       {"join", "join", true, T::other},
  };
  for (const auto& c : cases) {
    std::optional<json> previous;
    // Here "-" gives no previous content and "" gives an object without a membership. A join after
    // either must still count as a join.
    if (c.prev != "-") previous = c.prev.empty() ? json::object() : json{{"membership", c.prev}};
    // The target is @a:x in each case, so a change sent by @b:x is one made by somebody else.
    const auto event = memberEvent({{"membership", c.now}}, previous, c.bySelf ? "@a:x" : "@b:x",
                                   "@a:x");
    EXPECT_EQ(roomMemberChangeType(event), c.expected) << c.prev << " -> " << c.now;
  }
}

TEST_F(RoomMemberChangeTypeTest, ProfileChangesOfAJoinedMember) {
  using T = RoomMemberChangeType;
  const json before = {{"membership", "join"}, {"displayname", "A"}, {"avatar_url", "mxc://x/1"}};
  auto renamed = before;
  renamed["displayname"] = "B";
  auto both = renamed;
  both["avatar_url"] = "mxc://x/2";
  auto avatarGone = before;
  avatarGone.erase("avatar_url");
  auto nameNotText = before;
  nameNotText["displayname"] = 7;

  EXPECT_EQ(roomMemberChangeType(memberEvent(renamed, before, "@a:x", "@a:x")), T::displayname);
  // Name and avatar both differ, but an event has a single kind: the avatar goes before the name.
  EXPECT_EQ(roomMemberChangeType(memberEvent(both, before, "@a:x", "@a:x")), T::avatar);
  EXPECT_EQ(roomMemberChangeType(memberEvent(avatarGone, before, "@a:x", "@a:x")), T::avatar);
  // The number 7 differs from the old name "A", so it counts as a change of name instead of
  // causing an error.
  EXPECT_EQ(roomMemberChangeType(memberEvent(nameNotText, before, "@a:x", "@a:x")),
            T::displayname);
  // A display-name change without a state key is no rename.
  EXPECT_EQ(roomMemberChangeType(memberEvent(renamed, before, "@a:x", std::nullopt)), T::other);
  EXPECT_EQ(roomMemberChangeType(memberEvent(before, before, "@a:x", "@a:x")), T::other);
}

TEST_F(RoomMemberChangeTypeTest, RefusesOtherEventTypes) {
  const Event topic(json::object(), "m.room.topic", "$e", "@a:x", timestampFromMilliseconds(1),
                    room);
  // A try block and not EXPECT_THROW, because the wording is checked as well: it has to name the
  // type that was passed in.
  try {
    roomMemberChangeType(topic);
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Tried to call `roomMemberChangeType` but the Event has a type of `m.room.topic`");
  }
}

}  // namespace
}  // namespace matrix
