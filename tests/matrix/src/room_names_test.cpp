// Room names, avatars and direct-chat partners, from state in memory.

#include <gtest/gtest.h>

#include <functional>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Checks how a room derives its display name, avatar, direct-chat partner and a few plain texts
// from what is held in memory. The fixture's helpers write the inputs: state events and the
// summary go into the room, the "m.direct" list into the client's account data. The getters of the
// room then combine both sources, with the client's own user id deciding who counts as the partner
// or the inviter. No server takes part, so a test is a series of writes followed by reads.
class RoomNamesTest : public ::testing::Test {
 public:  // the table's set-up functions reach in
  // Declaration order matters: the account opens its database inside this directory and the room
  // is built from the account's client, so construction runs downwards and destruction in reverse.
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  void SetUp() override { account.client().userID = "@me:x"; }

  void state(std::string type, std::string stateKey, json content,
             std::string sender = "@a:x") {
    room->setState(std::make_shared<Event>(std::move(content), std::move(type), "$" + stateKey,
                                           std::move(sender), timestampFromMilliseconds(7), room,
                                           Event::Fields{.stateKey = stateKey}));
  }
  // An empty sender stands for the member itself, as when someone joins. A different sender on an
  // invite is the inviter. The previous content travels in the unsigned data, where a name or
  // avatar can still be found after the member has left.
  void member(const std::string& id, json content, std::string sender = "",
              json prevContent = nullptr) {
    Event::Fields fields{.stateKey = id};
    if (!prevContent.is_null()) fields.unsignedData = json{{"prev_content", prevContent}};
    room->setState(std::make_shared<Event>(std::move(content), "m.room.member", "$m" + id,
                                           sender.empty() ? id : sender,
                                           timestampFromMilliseconds(7), room, fields));
  }
  // Replaces the whole "m.direct" content, so partners from an earlier call are gone.
  void direct(json content) {
    account.client().accountData.insert_or_assign("m.direct",
                                                  BasicEvent("m.direct", std::move(content)));
  }
  // Overwrites the whole summary. An absent list of heroes and an empty one are different inputs,
  // and so are an absent count and 0.
  void summary(std::optional<std::vector<std::string>> heroes,
               std::optional<std::int64_t> joined = std::nullopt,
               std::optional<std::int64_t> invited = std::nullopt) {
    room->updateInfo([&](matrix::RoomInfo& info) { info.summary = RoomSummary{std::move(heroes), joined, invited}; });
  }
};

TEST_F(RoomNamesTest, DisplayNameFollowsNameAliasHeroesAndInvite) {
  const json bob = {{"membership", "join"}, {"displayname", "Bob"}};
  const json bobLeft = {{"membership", "leave"}};
  const json bobBefore = {{"displayname", "Bob"}};
  struct Case {
    const char* what;
    std::function<void(RoomNamesTest&)> setUp;
    std::string expected;
  };
  // The cases go down the order of sources: name, alias, heroes, then the membership of the own
  // user. A source that is unusable, such as a name that is no text, must let the next one
  // through.
  const std::vector<Case> cases = {
      {"the name", [](auto& t) { t.state("m.room.name", "", {{"name", "Team room"}}); },
       "Team room"},
      {"a numeric name falls back to the alias",
       [](auto& t) {
         t.state("m.room.name", "", {{"name", 42}});
         t.state("m.room.canonical_alias", "", {{"alias", "#team:x"}});
       },
       "team"},
      {"an alias with an empty localpart falls through to the heroes",
       [&](auto& t) {
         t.state("m.room.canonical_alias", "", {{"alias", "#:x"}});
         t.member("@b:x", bob);
         t.summary(std::vector<std::string>{"@b:x"});
       },
       "Group with Bob"},
      {"an alias that is no Matrix id falls through to the heroes",
       [&](auto& t) {
         t.state("m.room.canonical_alias", "", {{"alias", "team"}});
         t.member("@b:x", bob);
         t.summary(std::vector<std::string>{"@b:x"});
       },
       "Group with Bob"},
      {"heroes skip the own and empty ids; unknown ones read as their localpart",
       [&](auto& t) {
         t.member("@b:x", bob);
         // Two of the four entries are skipped. "john_doe_" has no member event, so its
         // underscores become word breaks, the last one is dropped and each word gets a capital.
         t.summary(std::vector<std::string>{"@me:x", "", "@b:x", "@john_doe_:x"});
       },
       "Group with Bob, John Doe"},
      {"a group whose only hero is the own user",
       [](auto& t) { t.summary(std::vector<std::string>{"@me:x"}); }, "Group with "},
      {"an abandoned direct chat",
       [&](auto& t) {
         t.direct({{"@b:x", {"!r:x"}}});
         t.member("@b:x", bobLeft, "", bobBefore);
         // One joined and nobody invited means the own user is alone, so the partner's former
         // name, taken from the previous content, goes into the "was" text.
         t.summary(std::vector<std::string>{"@b:x"}, 1, 0);
       },
       "Empty chat (was Bob)"},
      {"a direct chat without invited count is not abandoned",
       [&](auto& t) {
         t.direct({{"@b:x", {"!r:x"}}});
         t.member("@b:x", bobLeft, "", bobBefore);
         // Same input but for the invited count: left out, it is not taken as 0.
         t.summary(std::vector<std::string>{"@b:x"}, 1);
       },
       "Bob"},
      {"a left direct chat without heroes takes its partner",
       [&](auto& t) {
         t.room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::leave; });
         t.direct({{"@b:x", {"!r:x"}}});
         t.member("@b:x", bobLeft, "", bobBefore);
         t.summary(std::vector<std::string>{}, 0, 0);
       },
       "Bob"},
      {"a left direct chat without heroes that counts as abandoned",
       [&](auto& t) {
         t.room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::leave; });
         t.direct({{"@b:x", {"!r:x"}}});
         t.member("@b:x", bobLeft, "", bobBefore);
         t.summary(std::nullopt, 1, 0);
       },
       "Empty chat (was Bob)"},
      {"a left group without heroes",
       [](auto& t) {
         t.room->updateInfo([](matrix::RoomInfo& info) { info.membership = Membership::leave; });
       },
       "Empty chat"},
      {"an invite without heroes names the inviter",
       [&](auto& t) {
         t.room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
         // The sender of the own member event is the inviter, whose name comes from the member
         // event stored next.
         t.member("@me:x", {{"membership", "invite"}}, "@b:x");
         t.member("@b:x", bob);
       },
       "Invited by Bob"},
      {"an invite the own user sent",
       [](auto& t) {
         t.room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
         // Without a sender argument the own user is the sender, and nobody is named as inviter.
         t.member("@me:x", {{"membership", "invite"}});
       },
       "Empty chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh room and empty account data keep one case from leaking into the next. The id stays
    // the same because the "m.direct" lists refer to it. Both must come before the set-up, which
    // writes to the new room.
    room = std::make_shared<Room>("!r:x", account.client());
    account.client().accountData.clear();
    c.setUp(*this);
    EXPECT_EQ(room->getLocalizedDisplayname(), c.expected);
  }
}

TEST_F(RoomNamesTest, DisplayNameTextsComeFromTheGivenLocalisation) {
  // Overrides just the two texts under test; the others are inherited from the default.
  struct German : MatrixDefaultLocalizations {
    std::string groupWith(std::string_view names) const override {
      return "Gruppe mit " + std::string(names);
    }
    std::string invitedBy(std::string_view name) const override {
      return "Eingeladen von " + std::string(name);
    }
  } german;
  summary(std::vector<std::string>{"@anna_maria:x"});
  EXPECT_EQ(room->getLocalizedDisplayname(german), "Gruppe mit Anna Maria");

  // The heroes have to go first, since they would win over the inviter.
  summary(std::nullopt);
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  member("@me:x", {{"membership", "invite"}}, "@b:x");
  // No member event exists for "@b:x", so the name is its localpart with a capital.
  EXPECT_EQ(room->getLocalizedDisplayname(german), "Eingeladen von B");

  // Without a user id the inviter cannot be found.
  account.client().userID.reset();
  EXPECT_THROW(room->getLocalizedDisplayname(german), Exception);
}

TEST_F(RoomNamesTest, DirectChatPartner) {
  // The "m.direct" account data as the client reads it.
  EXPECT_TRUE(account.client().directChats().empty());
  // Entries that are no text are dropped from a list, here the 5. A value that is no list at all
  // keeps its user but gives an empty list, so "@c:x" does not claim the room.
  direct({{"@b:x", {"!r:x", 5, "!o:x"}}, {"@c:x", "!r:x"}});
  EXPECT_EQ(account.client().directChats(),
            (std::map<std::string, std::vector<std::string>>{{"@b:x", {"!r:x", "!o:x"}},
                                                             {"@c:x", {}}}));
  EXPECT_EQ(room->directChatMatrixID(), "@b:x");

  // The remembered partner is checked against "m.direct" on every read.
  direct({{"@c:x", {"!r:x"}}});
  EXPECT_EQ(room->directChatMatrixID(), "@c:x");
  direct(json::object());
  EXPECT_EQ(room->directChatMatrixID(), std::nullopt);

  // The first user listing the room decides, even when that id is invalid.
  direct({{"1bob", {"!r:x"}}, {"@b:x", {"!r:x"}}});
  EXPECT_EQ(room->directChatMatrixID(), std::nullopt);
}

TEST_F(RoomNamesTest, InviteMarkedDirectIsADirectChatWithTheInviter) {
  room->updateInfo([&](matrix::RoomInfo& info) { info.membership = Membership::invite; });
  // The flag must be a JSON boolean; the text "true" does not count.
  member("@me:x", {{"membership", "invite"}, {"is_direct", "true"}}, "@b:x");
  EXPECT_EQ(room->directChatMatrixID(), std::nullopt);

  member("@me:x", {{"membership", "invite"}, {"is_direct", true}}, "@b:x");
  EXPECT_EQ(room->directChatMatrixID(), "@b:x");

  // The own member event is looked up by the own user id, so without one the invite cannot be
  // read.
  account.client().userID.reset();
  EXPECT_EQ(room->directChatMatrixID(), std::nullopt);
}

TEST_F(RoomNamesTest, AvatarIsTheRoomsOwnElseThePartners) {
  EXPECT_EQ(room->avatar(), std::nullopt);

  direct({{"@b:x", {"!r:x"}}});
  // The partner has left and the current content has no avatar, so the one from the previous
  // content is used.
  member("@b:x", {{"membership", "leave"}}, "", {{"avatar_url", "mxc://x/before"}});
  ASSERT_TRUE(room->avatar());
  EXPECT_EQ(room->avatar()->toString(), "mxc://x/before");

  state("m.room.avatar", "", {{"url", "mxc://x/room"}});
  ASSERT_TRUE(room->avatar());
  EXPECT_EQ(room->avatar()->toString(), "mxc://x/room");

  // A room avatar that is no URI hides the partner's too.
  state("m.room.avatar", "", {{"url", "mxc://[bad"}});
  EXPECT_EQ(room->avatar(), std::nullopt);
}

TEST_F(RoomNamesTest, TextsOfTheWrongKindReadAsEmpty) {
  state("m.room.topic", "", {{"topic", json::array()}});
  state("m.room.create", "", {{"type", "m.space"}});
  EXPECT_EQ(room->topic(), "");
  // No name event was stored, which reads the same as a text of the wrong kind.
  EXPECT_EQ(room->name(), "");
  EXPECT_TRUE(room->isSpace());
  EXPECT_FALSE(room->isExtinct());
  // The presence of the event decides; its content may be empty.
  state("m.room.tombstone", "", json::object());
  EXPECT_TRUE(room->isExtinct());
}

}  // namespace
}  // namespace matrix
