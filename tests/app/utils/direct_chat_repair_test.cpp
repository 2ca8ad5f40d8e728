/*
 * Checks that a room which looks like a one-to-one chat is entered in the m.direct account data
 * and that other rooms are left alone. Rooms are made on a fake homeserver, a sync brings them to
 * the client, the repair runs, and a further sync brings the written data back. Results are read
 * from that account data and from the number of PUT requests the server saw.
 */
#include "app/utils/direct_chat_repair.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/src/room.hpp"
#include "tests/support/stateful_client_test.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

class DirectChatRepairTest : public testing::StatefulClientTest {
 protected:
  // A room of alice and bob as the options make it, bob joined.
  testing::FakeRoom roomWithBob(testing::FakeRoomOptions options = {}) {
    options.invite.push_back(bob.id);
    auto room = hs.createRoom(alice, options);
    hs.join(room, bob);
    return room;
  }
  json direct() {
    // A null result means the client holds no such account data, which keeps it apart from an
    // empty object.
    const auto found = client.accountData.find("m.direct");
    return found == client.accountData.end() ? json(nullptr) : found->second.content;
  }
  std::size_t directWrites() { return requestCount("PUT", {"_matrix", "client", "v3", "user", "*", "account_data", "m.direct"}); }

  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
  testing::FakeUser carol = hs.addUser("@carol:localhost", "password");
};

TEST_F(DirectChatRepairTest, AnUnnamedRoomOfTwoIsMarkedAsDirectWithTheOtherUser) {
  const auto lookAlike = roomWithBob();
  sync();
  runUntilComplete(DirectChatRepair::repairDirectChats(account.shared()));
  sync();
  EXPECT_EQ(direct(), json({{"@bob:localhost", {lookAlike.id}}}));
  ASSERT_TRUE(client.getRoomById(lookAlike.id));
  EXPECT_EQ(client.getRoomById(lookAlike.id)->directChatMatrixID(), "@bob:localhost");

  runUntilComplete(DirectChatRepair::repairDirectChats(account.shared()));
  EXPECT_EQ(directWrites(), 1u) << "a listed room is not taken again";
}

TEST_F(DirectChatRepairTest, RoomsThatAreNoOneToOneChatsAreLeftAlone) {
  roomWithBob({.name = "Named"});
  const auto aliased = roomWithBob();
  hs.sendState(aliased, alice, "m.room.canonical_alias", "", {{"alias", ""}});
  auto withInvite = roomWithBob();
  hs.invite(withInvite, alice, carol);
  auto space = hs.createRoom(alice, {.invite = {bob.id}});
  hs.sendState(space, alice, "m.room.create", "", {{"creator", alice.id}, {"type", "m.space"}});
  hs.join(space, bob);
  hs.createRoom(alice);  // alone
  sync();
  runUntilComplete(DirectChatRepair::repairDirectChats(account.shared()));
  // Each room above fails in its own way: a name, an alias event even with an empty alias, a third
  // user invited, the space type, or nobody else in it. A single write for one of them would break
  // this count.
  EXPECT_EQ(directWrites(), 0u);
}

}  // namespace
}  // namespace tandrel::app
