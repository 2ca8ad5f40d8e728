// Mention tokens made from display names, and typed tokens resolved back.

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

// Checks that the mention token of a user and the room's lookup of typed tokens undo each other.
// The fixture's helper stores a member event in the room and returns a User with the same content;
// the tests ask that User for its token and hand the token back to the room. A token depends on
// who else takes part, so the members have to be stored before a token is asked for.
class RoomMentionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  User member(const std::string& id, std::optional<std::string> name,
              const std::string& membership = "join") {
    json content{{"membership", membership}};
    if (name) content["displayname"] = *name;
    room->setState(std::make_shared<Event>(content, "m.room.member", "$m" + id, id,
                                           timestampFromMilliseconds(1), room,
                                           Event::Fields{.stateKey = id}));
    return User(content, id, id, room);
  }
};

TEST_F(RoomMentionsTest, ANameNoOneSharesGivesItsTokenOrTheId) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string mention;
  };
  // Letters, digits and an underscore give a bare token, a space or a non-ASCII letter adds
  // brackets, and a name with a colon or a bracket in it, or no name, leaves the id.
  const std::vector<Case> cases = {
      {"@alice:x", "Alice_2", "@Alice_2"},
      {"@carl:x", "Carl Smith", "@[Carl Smith]"},
      {"@zoe:x", "Zoë", "@[Zoë]"},
      {"@colon:x", "@looks:like.an.id", "@colon:x"},
      {"@open:x", "a[b", "@open:x"},
      {"@close:x", "a]b", "@close:x"},
      {"@empty:x", "", "@empty:x"},
      {"@none:x", std::nullopt, "@none:x"},
  };
  std::vector<User> users;
  for (const auto& c : cases) users.push_back(member(c.id, c.name));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& user = users[i];
    EXPECT_EQ(user.mention(), c.mention) << c.id;
    // A token equal to the id offers no fragments; other tokens must resolve back to the same id.
    if (c.mention == c.id) {
      EXPECT_TRUE(user.mentionFragments().empty()) << c.id;
    } else {
      EXPECT_EQ(room->getMention(c.mention), c.id) << c.id;
    }
  }
}

TEST_F(RoomMentionsTest, NamesakesAreToldApartByTheSumOfTheirIdsUtf16Units) {
  // '@' 64 + "bob" 307 + ':' 58 + 'x' 120 = 549: fewer than four digits.
  const auto first = member("@bob:x", "Bob");
  const auto second = member("@bob:y", "Bob");
  // U+1F600 is the two units 0xD83D and 0xDE00: 112189 + 242 = 112431.
  const auto smiley = member("@\U0001F600:x", "Smile");
  // 's' is 115, so this id sums to 64 + 115 + 58 + 120 = 357: the name is shared, the suffix is
  // not.
  const auto plain = member("@s:x", "Smile");
  // Same sum, so no suffix can tell them apart.
  const auto ab = member("@ab:x", "Twin");
  const auto ba = member("@ba:x", "Twin");

  EXPECT_EQ(first.mention(), "@Bob#549");
  EXPECT_EQ(second.mention(), "@Bob#550");
  // The last four digits are kept: 112431 becomes 2431.
  EXPECT_EQ(smiley.mention(), "@Smile#2431");
  EXPECT_EQ(ab.mention(), "@ab:x");
  EXPECT_EQ(ba.mention(), "@ba:x");
  EXPECT_EQ(first.mentionFragments(), (std::set<std::string>{"@Bob", "@Bob#549"}));

  EXPECT_EQ(room->getMention("@Bob#549"), "@bob:x");
  EXPECT_EQ(room->getMention("@Bob#550"), "@bob:y");
  EXPECT_EQ(room->getMention("@Smile#2431"), "@\U0001F600:x");
  // Without a suffix the first namesake in participant order wins.
  EXPECT_EQ(room->getMention("@Bob"), "@bob:x");
  // The suffixes in use are 549 and 550; a wrong one does not fall back to the first Bob.
  EXPECT_EQ(room->getMention("@Bob#551"), std::nullopt);
}

TEST_F(RoomMentionsTest, MembersOutsideTheParticipantsNeitherClashNorResolve) {
  const auto joined = member("@dan:x", "Dan");
  member("@dan:y", "Dan", "leave");
  member("@dan:z", "Dan", "ban");
  EXPECT_EQ(joined.mention(), "@Dan");

  member("@gone:x", "Gone", "leave");
  EXPECT_EQ(room->getMention("@Gone"), std::nullopt);
  // An invited member still resolves, unlike one who left.
  member("@invited:x", "Ivy", "invite");
  EXPECT_EQ(room->getMention("@Ivy"), "@invited:x");
}

}  // namespace
}  // namespace matrix
