// Room tags and space relations as read from memory.

#include <gtest/gtest.h>

#include <set>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Feeds tag account data and space state events straight into a Room and checks what its getters
// make of them, malformed content included. Each test stores content through tagData() or state(),
// then compares the values returned by tags(), spaceChildren() or spaceParents(). The members
// depend on each other in declaration order: the account's database lies in the temporary
// directory, and the room is built on the account's client.
class RoomTagsSpacesTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  // The event ID is derived from the state key, and all events share one timestamp, so time cannot
  // decide the order of results.
  void state(std::string type, std::string stateKey, json content) {
    room->setState(std::make_shared<Event>(std::move(content), std::move(type), "$" + stateKey,
                                           "@a:x", timestampFromMilliseconds(7), room,
                                           Event::Fields{.stateKey = stateKey}));
  }
  // Replaces the whole tag content, so a second call in a test does not merge with the first.
  void tagData(json content) {
    room->updateInfo([&](matrix::RoomInfo& info) { info.accountData.insert_or_assign("m.tag", BasicEvent("m.tag", std::move(content))); });
  }
};

TEST_F(RoomTagsSpacesTest, TagsKeepValidNamesAndNumericOrders) {
  tagData({{"tags",
            {{"m.favourite", nullptr},
             {"m.lowpriority", {1, 2}},
             {"m.custom", json::object()},
             {"u.work", {{"order", 0.5}, {"colour", "red"}}},
             {"work", {{"order", "0.5"}}},
             {"home", {{"order", 2}}}}}});
  const auto tags = room->tags();

  std::vector<std::string> names;
  for (const auto& [name, tag] : tags) names.push_back(name);
  // The name decides, not the content: null and an array still count as tags, while m.custom is
  // dropped despite its valid object.
  EXPECT_EQ(names, (std::vector<std::string>{"home", "m.favourite", "m.lowpriority", "u.work",
                                             "work"}));
  EXPECT_TRUE(room->isFavourite());
  EXPECT_TRUE(room->isLowPriority());

  EXPECT_EQ(tags.at("m.favourite").order, std::nullopt);
  EXPECT_EQ(tags.at("m.favourite").additionalProperties, json::object());
  EXPECT_EQ(tags.at("u.work").order, 0.5);
  // The order is taken out of the remaining properties, so only the colour is left.
  EXPECT_EQ(tags.at("u.work").additionalProperties, json({{"colour", "red"}}));
  // An order given as text is no order, and is not kept either.
  EXPECT_EQ(tags.at("work").order, std::nullopt);
  EXPECT_EQ(tags.at("work").additionalProperties, json::object());
  EXPECT_EQ(tags.at("home").order, 2.0);

  // An array in place of the tag map yields no tags instead of an error.
  tagData({{"tags", json::array({"m.favourite"})}});
  EXPECT_TRUE(room->tags().empty());
  EXPECT_FALSE(room->isFavourite());
}

TEST_F(RoomTagsSpacesTest, SpaceChildrenWithAnOrderComeFirstByOrder) {
  // EXPECT_THROW checks only the type, so the inner catch compares the message and rethrows.
  EXPECT_THROW(
      {
        try {
          room->spaceChildren();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Room is not a space!");
          throw;
        }
      },
      Exception);

  state("m.room.create", "", {{"type", "m.space"}});
  state("m.space.child", "!none:x", {{"via", {"x"}}});
  state("m.space.child", "!b:x", {{"via", {"x"}}, {"order", "b"}});
  state("m.space.child", "!a:x", {{"via", {"x", "y"}}, {"order", "a"}});
  // Removed, or without usable servers.
  state("m.space.child", "!removed:x", json::object());
  // One entry that is no string spoils the whole server list. Its order "0" would put it first if
  // it were accepted.
  state("m.space.child", "!mixed:x", {{"via", {"x", 1}}, {"order", "0"}});
  state("m.space.child", "!text:x", {{"via", "x"}});
  // Orders compare by UTF-16 code units: U+1F600 starts with a surrogate,
  // which sorts before U+FFFD.
  state("m.space.child", "!replacement:x", {{"via", {"x"}}, {"order", "c\uFFFD"}});
  // The surrogate 0xD83D is below 0xFFFD, while in UTF-8 the lead byte 0xF0 is above 0xEF, so
  // comparing bytes would swap these two.
  state("m.space.child", "!emoji:x", {{"via", {"x"}}, {"order", "c\U0001F600"}});
  state("m.space.child", "!numeric:x", {{"via", {"x"}}, {"order", 1}});

  std::vector<std::string> ids;
  for (const auto& child : room->spaceChildren()) ids.push_back(child.roomId);
  // Nine children were stored and three are dropped. The check must be fatal, as the iterators
  // below reach four elements in.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
            (std::vector<std::string>{"!a:x", "!b:x", "!emoji:x", "!replacement:x"}));
  // Without an order, in any order among themselves.
  EXPECT_EQ(std::set<std::string>(ids.begin() + 4, ids.end()),
            (std::set<std::string>{"!none:x", "!numeric:x"}));
  EXPECT_EQ(room->spaceChildren().front(), (SpaceChild{"!a:x", {"x", "y"}, "a"}));
}

TEST_F(RoomTagsSpacesTest, SpaceParentsWithServers) {
  // Unlike spaceChildren(), this does not throw for a room that is no space.
  EXPECT_TRUE(room->spaceParents().empty());
  state("m.space.parent", "!p2:x", {{"via", {"y"}}});
  state("m.space.parent", "!p1:x", {{"via", {"x"}}, {"canonical", true}});
  state("m.space.parent", "!gone:x", json::object());
  // Order matters here: !p1:x must come first although it was stored second.
  EXPECT_EQ(room->spaceParents(),
            (std::vector<SpaceParent>{{"!p1:x", {"x"}}, {"!p2:x", {"y"}}}));
}

}  // namespace
}  // namespace matrix
