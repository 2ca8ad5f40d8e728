// Whether another member has read an event, from the room's latest receipts.

#include "app/utils/matrix_sdk_extensions/message_seen.hpp"

#include <gtest/gtest.h>

#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

// A receipt counts if it names the event itself or if its time is not before the event's. With the
// event at 1000 ms, 999 elsewhere does not count and 1000 does, while a receipt on "$mine" counts
// even at 5. One such member is enough, whatever the others have read.
TEST(MessageSeenTest, AReceiptAtTheEventOrNoOlderThanItCounts) {
  testing::TempDir dir;
  testing::TestClient account{dir.file("a.sqlite")};
  const auto room = std::make_shared<matrix::Room>("!r:x", account.client());
  const matrix::Event mine(nlohmann::json{{"body", "hi"}}, "m.room.message", "$mine", "@me:x",
                           matrix::timestampFromMilliseconds(1000), room);
  struct Case {
    const char* name;
    std::map<std::string, matrix::LatestReceiptStateData> others;
    bool seen;
  };
  const Case cases[] = {
      {"no receipts", {}, false},
      {"all older", {{"@b:x", {"$older", 999}}}, false},
      {"at the event", {{"@b:x", {"$mine", 5}}}, true},
      {"on a later message", {{"@b:x", {"$older", 999}}, {"@c:x", {"$later", 1500}}}, true},
      {"at the same millisecond", {{"@b:x", {"$other", 1000}}}, true},
  };
  for (const auto& c : cases) {
    // Assigns the whole map, so receipts of the previous case cannot leak into this one.
    room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState.global.others = c.others; });
    EXPECT_EQ(seenByOthers(mine), c.seen) << c.name;
  }
}

}  // namespace
}  // namespace tandrel::app
