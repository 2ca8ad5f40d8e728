// Writes of direct chats, tags and space relations, against the loopback
// FakeHomeserver.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/fake_homeserver_room_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserverRoomTest;
using tandrel::testing::Route;
using tandrel::testing::runUntilComplete;

// Checks which requests a Room sends when direct chats, tags and space links are changed, and
// which failures reach the caller. A test registers the expected routes, prepares the client's
// local data, runs the returned operation to its end and then looks at the recorded bodies and
// call counts. The local data matters as much as the replies, since it decides whether a request
// is sent at all.
class RoomWritesTest : public FakeHomeserverRoomTest {
 protected:
  // The user ID is part of the account data and tag paths, so it has to match the "@me:x" in the
  // routes below.
  void SetUp() override {
    FakeHomeserverRoomTest::SetUp();
    account.client().userID = "@me:x";
  }
  // Changes only the client's local copy, from which adding and removing a direct chat start.
  void direct(json content) {
    account.client().accountData.insert_or_assign("m.direct",
                                                  BasicEvent("m.direct", std::move(content)));
  }
  Route& directWrite() {
    return server.onSegments(
        "PUT", {"_matrix", "client", "v3", "user", "@me:x", "account_data", "m.direct"});
  }
  // The two sides of a space link mirror each other: the child event lies in the space under the
  // child's ID, the parent event in the child under the space's ID.
  Route& stateWrite(const std::string& roomId, const std::string& type,
                    const std::string& stateKey) {
    return server.onSegments("PUT",
                             {"_matrix", "client", "v3", "rooms", roomId, "state", type, stateKey});
  }
  // The create event's type is what makes the room a space; without it the space writes throw
  // before sending.
  std::shared_ptr<Room> space(const std::string& id) {
    auto space = std::make_shared<Room>(id, account.client());
    space->setState(std::make_shared<Event>(json{{"type", "m.space"}}, "m.room.create", "$c",
                                            "@me:x", timestampFromMilliseconds(1), space,
                                            Event::Fields{.stateKey = ""}));
    return space;
  }
};

TEST_F(RoomWritesTest, AddToDirectChatAppendsOnceAndWritesTheWholeMap) {
  // The limit of one call spans the whole test, so it also covers the second add below, which must
  // stay silent.
  auto& write = directWrite().reply(200).expectCalls(1);
  direct({{"@b:x", {"!old:x"}}, {"@c:x", {"!c:x"}}});
  runUntilComplete(room->addToDirectChat("@b:x"));
  // The entry for @c:x has to be sent along, because the write replaces the stored map as a whole.
  EXPECT_EQ(write.lastRequest().bodyJson(),
            json({{"@b:x", {"!old:x", "!r/1:x"}}, {"@c:x", {"!c:x"}}}));

  // Already listed: nothing is written.
  direct({{"@b:x", {"!r/1:x"}}});
  runUntilComplete(room->addToDirectChat("@b:x"));
}

TEST_F(RoomWritesTest, RemoveFromDirectChatDropsTheRoomEverywhereInOneWrite) {
  auto& write = directWrite().reply(200).expectCalls(1);
  direct({{"@b:x", {"!r/1:x", "!o:x", "!r/1:x"}}, {"@c:x", {"!r/1:x"}}, {"@d:x", {"!o:x"}}});
  runUntilComplete(room->removeFromDirectChat());
  // Only the first occurrence goes; a user left without rooms goes too.
  EXPECT_EQ(write.lastRequest().bodyJson(),
            json({{"@b:x", {"!o:x", "!r/1:x"}}, {"@d:x", {"!o:x"}}}));

  // The room is not listed any more, so this removal must not use up a second call.
  direct({{"@d:x", {"!o:x"}}});
  runUntilComplete(room->removeFromDirectChat());
}

TEST_F(RoomWritesTest, WritesWithoutUserIdOrRefusedFail) {
  // Only this first add reaches the server; the calls after the reset fail before a request is
  // made.
  directWrite().reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}).expectCalls(1);
  EXPECT_THROW(runUntilComplete(room->addToDirectChat("@b:x")), MatrixException);

  account.client().userID.reset();
  EXPECT_THROW(runUntilComplete(room->addToDirectChat("@c:x")), Exception);
  // The room must be listed here, since a removal with nothing to remove writes nothing and would
  // not need the user ID.
  direct({{"@b:x", {"!r/1:x"}}});
  EXPECT_THROW(runUntilComplete(room->removeFromDirectChat()), Exception);
  EXPECT_THROW(runUntilComplete(room->setFavourite(true)), Exception);
}

TEST_F(RoomWritesTest, TagsAreSetWithEmptyContentAndDeleted) {
  // The room ID contains a slash, so the path is matched by segments: the ID must arrive as one
  // segment, not two.
  auto tagPath = [](const char* tag) {
    return std::vector<std::string>{"_matrix", "client", "v3", "user", "@me:x",
                                    "rooms",   "!r/1:x", "tags", tag};
  };
  auto& favourite = server.onSegments("PUT", tagPath("m.favourite")).reply(200).expectCalls(1);
  // Low priority was never set locally, yet the deletion is still expected to be sent.
  server.onSegments("DELETE", tagPath("m.lowpriority")).reply(200).expectCalls(1);
  auto& custom = server.onSegments("PUT", tagPath("u.work")).reply(200).expectCalls(1);

  runUntilComplete(room->setFavourite(true));
  runUntilComplete(room->setLowPriority(false));
  runUntilComplete(room->addTag("u.work"));
  EXPECT_EQ(favourite.lastRequest().bodyJson(), json::object());
  EXPECT_EQ(custom.lastRequest().bodyJson(), json::object());
}

TEST_F(RoomWritesTest, SetSpaceChildWritesChildThenParentWithOwnServer) {
  const auto parent = space("!s:x");
  auto& child = stateWrite("!s:x", "m.space.child", "!c:x").reply(200, {{"event_id", "$1"}});
  // The replies are used in turn: the first call succeeds, the second is refused. The child route
  // has a single reply, which serves both calls.
  auto& back = stateWrite("!c:x", "m.space.parent", "!s:x")
                   .reply(200, {{"event_id", "$2"}})
                   .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  runUntilComplete(parent->setSpaceChild("!c:x"));
  // The server listed is "x", the part after the colon in "@me:x".
  EXPECT_EQ(child.lastRequest().bodyJson(), json({{"via", {"x"}}}));
  EXPECT_EQ(back.lastRequest().bodyJson(), json({{"via", {"x"}}}));

  // The parent's refusal is passed on after the child was written.
  EXPECT_THROW(runUntilComplete(parent->setSpaceChild("!c:x")), MatrixException);
  // The refusal triggers no further write to the space, so the child link is not taken back.
  EXPECT_EQ(child.calls(), 2);
  EXPECT_EQ(back.calls(), 2);
}

TEST_F(RoomWritesTest, RemoveSpaceChildClearsTheParentOnlyWhereAllowed) {
  const auto parent = space("!s:x");
  auto& child = stateWrite("!s:x", "m.space.child", "!c:x").reply(200, {{"event_id", "$1"}});
  auto& back = stateWrite("!c:x", "m.space.parent", "!s:x").reply(200, {{"event_id", "$2"}});

  // An unknown child gets only the space's side.
  runUntilComplete(parent->removeSpaceChild("!c:x"));
  // Empty content is how a link is removed, as a child event without servers no longer counts as a
  // child.
  EXPECT_EQ(child.lastRequest().bodyJson(), json::object());
  EXPECT_EQ(back.calls(), 0);

  // The child's power levels decide whether its parent link may go.
  const auto known = std::make_shared<Room>("!c:x", account.client());
  // From here on the client can find the child room, so its power levels and membership come into
  // play.
  account.client().rooms.push_back(known);
  // The user's level 10 is below the 50 needed for m.space.parent, so the parent link stays.
  known->setState(std::make_shared<Event>(
      json{{"users", {{"@me:x", 10}}}, {"events", {{"m.space.parent", 50}}}},
      "m.room.power_levels", "$p", "@a:x", timestampFromMilliseconds(1), known,
      Event::Fields{.stateKey = ""}));
  runUntilComplete(parent->removeSpaceChild("!c:x"));
  EXPECT_EQ(back.calls(), 0);

  // Level 50 now meets the required 50, which leaves membership as the only obstacle in the next
  // call.
  known->setState(std::make_shared<Event>(
      json{{"users", {{"@me:x", 50}}}, {"events", {{"m.space.parent", 50}}}},
      "m.room.power_levels", "$p2", "@a:x", timestampFromMilliseconds(2), known,
      Event::Fields{.stateKey = ""}));
  known->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  runUntilComplete(parent->removeSpaceChild("!c:x"));
  EXPECT_EQ(back.calls(), 0) << "only a joined member may change it";

  known->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::join; });
  runUntilComplete(parent->removeSpaceChild("!c:x"));
  EXPECT_EQ(back.calls(), 1);
  EXPECT_EQ(back.lastRequest().bodyJson(), json::object());
  // All four removals wrote the space's side, whether or not the child's side could be changed.
  EXPECT_EQ(child.calls(), 4);
}

TEST_F(RoomWritesTest, SpaceWritesOnARoomThatIsNoSpaceSendNothing) {
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto* write : {+[](Room& r) { return r.setSpaceChild("!c:x"); },
                      +[](Room& r) { return r.removeSpaceChild("!c:x"); }}) {
    try {
      runUntilComplete(write(*room));
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Room is not a space!");
    }
  }
  // The check for a space comes before both writes, so not even the first one may go out.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace matrix
