// The read marker, marking unread and typing notices on the loopback
// FakeHomeserver.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/fake_homeserver_room_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserverRoomTest;
using tandrel::testing::runUntilComplete;

// Fixture for what the room tells the server about reading and typing. The tests script the
// replies of a route, run the room's method to its end and compare the JSON body that arrived;
// only the account data test needs no route, since it looks at an update built locally.
class RoomReceiptsServerTest : public FakeHomeserverRoomTest {
 protected:
  // The own user id becomes part of the account data and typing paths, so it has to equal the
  // "@me:x" in the route segments below, or no request would match them.
  void SetUp() override {
    FakeHomeserverRoomTest::SetUp();
    account.client().userID = "@me:x";
  }
  // Hands back the route by reference, so a test can chain its own replies and call count onto it.
  tandrel::testing::Route& markedUnread() {
    return server.onSegments("PUT", {"_matrix", "client", "v3", "user", "@me:x", "rooms", kRoomId,
                                     "account_data", "m.marked_unread"});
  }
};

TEST_F(RoomReceiptsServerTest, ReadMarkerAlwaysSendsThePrivateReceipt) {
  auto& route =
      server.onSegments("POST", {"_matrix", "client", "v3", "rooms", kRoomId, "read_markers"})
          .reply(200)
          .expectCalls(2);
  // The third argument asks for a public receipt as well, so "$read" is sent under both m.read and
  // m.read.private.
  runUntilComplete(room->setReadMarker("$full", "$read", true));
  EXPECT_EQ(route.lastRequest().bodyJson(),
            json({{"m.fully_read", "$full"}, {"m.read", "$read"}, {"m.read.private", "$read"}}));
  // Without the public receipt the m.read key is left out altogether, while the private one still
  // moves.
  runUntilComplete(room->setReadMarker("$full", "$read", false));
  EXPECT_EQ(route.lastRequest().bodyJson(),
            json({{"m.fully_read", "$full"}, {"m.read.private", "$read"}}));
}

TEST_F(RoomReceiptsServerTest, MarkUnreadWritesTheFlagOnlyWhenItChangesInAJoinedRoom) {
  // The replies are used up in order, 200 and then 403. Two expected calls against four calls of
  // markUnread mean that the last two must end without a request.
  markedUnread()
      .reply(200)
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}})
      .expectCalls(2);

  runUntilComplete(room->markUnread(true));
  EXPECT_EQ(server.lastRequest().bodyJson(), json({{"unread", true}}));

  // The server's failure is passed on.
  room->updateInfo([&](matrix::RoomInfo& info) { info.accountData.insert_or_assign("m.marked_unread",
                                         BasicEvent("m.marked_unread", {{"unread", false}})); });
  // The stored flag was just set to false, so true is a change again and the request goes out to
  // meet the 403.
  EXPECT_THROW(runUntilComplete(room->markUnread(true)), MatrixException);

  // Already in the wanted state: nothing is sent.
  room->updateInfo([&](matrix::RoomInfo& info) { info.accountData.insert_or_assign("m.marked_unread",
                                         BasicEvent("m.marked_unread", {{"unread", true}})); });
  runUntilComplete(room->markUnread(true));

  // The stored flag is true and false is asked for next, so this would be a real change; it is the
  // membership that stops it, before any request.
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  try {
    runUntilComplete(room->markUnread(false));
    ADD_FAILURE() << "an invited room was marked";
  } catch (const tandrel::async::StateError& error) {
    EXPECT_STREQ(error.what(), "Can not markUnread on a room with membership Membership.invite");
  }
}

TEST_F(RoomReceiptsServerTest, MarkUnreadAnswerCarriesTheFlagAsRoomAccountData) {
  // Nothing is sent here. The update is written to JSON first, so the check covers the serialised
  // shape, with the flag filed under the joined room's id.
  const auto update = record::write<json>(room->markedUnreadUpdate(false));
  EXPECT_EQ(update["rooms"]["join"][kRoomId]["account_data"],
            json({{"events", {{{"type", "m.marked_unread"}, {"content", {{"unread", false}}}}}}}));
}

TEST_F(RoomReceiptsServerTest, TypingNoticeNamesTheOwnUser) {
  auto& route =
      server.onSegments("PUT", {"_matrix", "client", "v3", "rooms", kRoomId, "typing", "@me:x"})
          .reply(200)
          .expectCalls(2);
  runUntilComplete(room->setTyping(true, std::chrono::milliseconds(30000)));
  // The timeout travels as a plain number of milliseconds.
  EXPECT_EQ(route.lastRequest().bodyJson(), json({{"timeout", 30000}, {"typing", true}}));
  runUntilComplete(room->setTyping(false));
  // The end of typing carries no timeout key, not even an empty one.
  EXPECT_EQ(route.lastRequest().bodyJson(), json({{"typing", false}}));
}

}  // namespace
}  // namespace matrix
