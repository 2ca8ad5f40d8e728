// The emote and sticker packs a room offers, from the user's own pack, the
// rooms enabled everywhere and the room's own state.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/markdown.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// The packs are set up directly as room state and account data, with no sync or server involved.
// Each test fills these sources and then reads them back through the Room, which puts them
// together on each call.
class RoomImagePacksTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  // Members are initialised in the order they are declared, so this must stay below account, which
  // addRoom uses.
  std::shared_ptr<Room> room = addRoom("!r:x", "Here");

  std::shared_ptr<Room> addRoom(const std::string& id, const std::string& name) {
    auto made = std::make_shared<Room>(id, account.client());
    // The room must be in the client's list, since packs enabled from other rooms are looked up
    // there by room id.
    account.client().rooms.push_back(made);
    state(made, "m.room.name", "", {{"name", name}});
    return made;
  }
  void state(const std::shared_ptr<Room>& in, const std::string& type,
             const std::string& stateKey, json content) {
    // The event id is made of type and state key, so the packs of one room get different ids.
    in->setState(std::make_shared<Event>(std::move(content), type, "$" + type + stateKey, "@a:x",
                                         timestampFromMilliseconds(1), in,
                                         Event::Fields{.stateKey = stateKey}));
  }
  void roomPack(const std::shared_ptr<Room>& in, const std::string& stateKey, json pack) {
    state(in, "im.ponies.room_emotes", stateKey, std::move(pack));
  }
  void accountData(const std::string& type, json content) {
    // A second call for the same type replaces the earlier content.
    account.client().accountData.insert_or_assign(type, BasicEvent(type, std::move(content)));
  }
};

json images(std::vector<std::pair<std::string, std::string>> codes) {
  json result = json::object();
  // The inner braces make an object with the one key "url". A code given twice keeps its last URL.
  for (const auto& [code, url] : codes) result[code] = {{"url", url}};
  return result;
}

TEST_F(RoomImagePacksTest, SourcesComeInOrderAndAnUrlStaysWithTheFirst) {
  // The user's own pack comes first, so its two URLs are taken: "dup" in the other room and "b2"
  // in this one repeat them under other codes and are dropped.
  accountData("im.ponies.user_emotes",
              {{"images", images({{"a", "mxc://x/1"}, {"b", "mxc://x/2"}})}});
  const auto other = addRoom("!other:x", "Other");
  roomPack(other, "Cool Pack!", {{"images", images({{"c", "mxc://x/3"}, {"dup", "mxc://x/1"}})}});
  // A pack that the room doesn't have, a room the client doesn't know and a value of the wrong
  // type are each passed over, and the valid entry still counts.
  accountData("im.ponies.emote_rooms",
              {{"rooms",
                {{"!other:x", {{"Cool Pack!", json::object()}, {"missing", json::object()}}},
                 {"!unknown:x", {{"", json::object()}}},
                 {"!r:x", "not an object"}}}});
  roomPack(room, "", {{"images", images({{"d", "mxc://x/4"}, {"b2", "mxc://x/2"}})}});
  roomPack(room, "Cool Pack!", {{"images", images({{"e", "mxc://x/5"}})}});

  // The slug of another room's pack joins the room's name, the state key and the room id, so
  // "Other", "Cool Pack!" and "!other:x" give other-cool-pack-otherx. A pack of this room uses the
  // state key alone, or "room" if that is empty.
  const EmotePacks expected = {
      {"user", {{"a", "mxc://x/1"}, {"b", "mxc://x/2"}}},
      {"other-cool-pack-otherx", {{"c", "mxc://x/3"}}},
      {"room", {{"d", "mxc://x/4"}}},
      {"cool-pack", {{"e", "mxc://x/5"}}},
  };
  EXPECT_EQ(room->getImagePacksFlat(), expected);

  // Without their own names, packs are named after their room or slug.
  const auto packs = room->getImagePacks(ImagePackUsage::emoticon);
  EXPECT_EQ(packs.at("user").pack.displayName, "user");
  EXPECT_EQ(packs.at("other-cool-pack-otherx").pack.displayName, "Other");
  EXPECT_EQ(packs.at("room").pack.displayName, "Here");
}

TEST_F(RoomImagePacksTest, UsageListsOfImagesOverrideThoseOfTheirPack) {
  // "emote" has no list of its own and takes the pack's, while "sticker" replaces it and so leaves
  // the emoticons.
  roomPack(room, "emotes",
           {{"pack", {{"usage", {"emoticon"}}}},
            {"images",
             {{"emote", {{"url", "mxc://x/e"}}},
              {"sticker", {{"url", "mxc://x/s"}, {"usage", {"sticker"}}}}}}});
  // With no list on the image or the pack, the image serves both usages.
  roomPack(room, "plain", {{"images", images({{"any", "mxc://x/a"}})}});
  // A list holding only an unknown usage is not the same as no list: this image turns up in
  // neither result.
  roomPack(room, "unknown",
           {{"pack", {{"usage", {"other"}}}}, {"images", images({{"u", "mxc://x/u"}})}});

  const auto codes = [&](ImagePackUsage usage) {
    std::vector<std::string> result;
    for (const auto& [slug, pack] : room->getImagePacks(usage)) {
      for (const auto& [code, image] : pack.images) result.push_back(slug + "/" + code);
    }
    return result;
  };
  EXPECT_EQ(codes(ImagePackUsage::emoticon),
            (std::vector<std::string>{"emotes/emote", "plain/any"}));
  EXPECT_EQ(codes(ImagePackUsage::sticker),
            (std::vector<std::string>{"emotes/sticker", "plain/any"}));
  // The entry's pack carries no usage list of its own.
  EXPECT_FALSE(room->getImagePacks(ImagePackUsage::emoticon).at("emotes").pack.usage);
}

TEST_F(RoomImagePacksTest, PacksWithTheSameSlugMergeKeepingTheFirstPacksData) {
  // "Fun" and "fun" are different state keys but give the same slug, so the two packs end up in
  // one entry.
  roomPack(room, "Fun",
           {{"pack", {{"display_name", "First"}, {"avatar_url", "mxc://x/first"},
                      {"attribution", "me"}}},
            {"images", images({{"smile", "mxc://x/1"}, {"wink", "mxc://x/2"}})}});
  roomPack(room, "fun",
           {{"pack", {{"display_name", "Second"}, {"avatar_url", "mxc://x/second"}}},
            {"images", images({{"wink", "mxc://x/3"}, {"nod", "mxc://x/4"}})}});

  const auto packs = room->getImagePacks(ImagePackUsage::emoticon);
  ASSERT_EQ(packs.size(), 1u);
  const auto& fun = packs.at("fun");
  EXPECT_EQ(fun.pack.displayName, "First");
  EXPECT_EQ(fun.pack.avatarUrl->toString(), "mxc://x/first");
  EXPECT_EQ(fun.pack.attribution, "me");
  // Images merge the other way from the pack's data: for "wink" the second pack's URL replaces the
  // first one's, and "nod" is added.
  EXPECT_EQ(room->getImagePacksFlat(),
            (EmotePacks{
                {"fun", {{"smile", "mxc://x/1"}, {"wink", "mxc://x/3"}, {"nod", "mxc://x/4"}}}}));
}

TEST_F(RoomImagePacksTest, MarkdownTurnsTheRoomsTokensIntoPillsAndEmotes) {
  // Two members share the name "Bob", so the name alone can't tell them apart and the token needs
  // its number.
  for (const auto& id : {"@bob:x", "@bob:y"}) {
    state(room, "m.room.member", id, {{"membership", "join"}, {"displayname", "Bob"}});
  }
  // The space in this name is why the token below puts it in brackets.
  state(room, "m.room.member", "@carl:x", {{"membership", "join"}, {"displayname", "Carl Smith"}});
  accountData("im.ponies.user_emotes", {{"images", images({{"wave", "mxc://x/w"}})}});

  MarkdownOptions options;
  // The packs are read from the room when markdown asks for them, not when the options are made.
  options.getEmotePacks = [this] { return std::optional(room->getImagePacksFlat()); };
  options.getMention = [this](const std::string& token) { return room->getMention(token); };

  // The emote token names pack and code, but the picture's texts show only ":wave:". A mention
  // keeps its token as the link text, and "@nobody", which matches no member, stays plain text.
  EXPECT_EQ(markdown("hi @Bob#550 and @[Carl Smith] :user~wave: @nobody", true, options),
            "hi <a href=\"https://matrix.to/#/@bob:y\">@Bob#550</a> and "
            "<a href=\"https://matrix.to/#/@carl:x\">@[Carl Smith]</a> "
            "<img data-mx-emoticon=\"\" src=\"mxc://x/w\" alt=\":wave:\" title=\":wave:\" "
            "height=\"32\" vertical-align=\"middle\" /> @nobody");
}

}  // namespace
}  // namespace matrix
