// Permissions of a room from its power-levels and create events.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/models/power_level.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Checks what users may do in a room, worked out from its create and power-levels events, the
// memberships and the room version. The fixture's helpers write those events into the room's
// state, with "@creator:x" as the usual sender and so the creator. The tests first pin down the
// level of a user, then the thresholds for actions, then comparisons between the own user and
// another member. The own user id is set on the client before a test, because the own level is
// looked up through it.
constexpr const char* kMe = "@me:x";

class PowerLevelsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  void SetUp() override { account.client().userID = kMe; }

  // Type and state key are both part of the event id, so member events of different users get
  // different ids. Storing a type and key again gives the room new content for it, which tests use
  // to change the rules midway.
  void state(const std::string& type, json content, const std::string& sender = "@creator:x",
             const std::string& stateKey = "") {
    room->setState(std::make_shared<Event>(std::move(content), type, "$" + type + stateKey, sender,
                                           timestampFromMilliseconds(1), room,
                                           Event::Fields{.stateKey = stateKey}));
  }
  // The creator is the sender of this event, not a field of its content. Null leaves
  // "additional_creators" out altogether.
  void create(const std::string& version, json additionalCreators = nullptr) {
    json content = {{"room_version", version}};
    if (!additionalCreators.is_null()) content["additional_creators"] = additionalCreators;
    state("m.room.create", content);
  }
  void member(const std::string& id, const std::string& membership) {
    state("m.room.member", {{"membership", membership}}, id, id);
  }
};

TEST(PowerLevelRoleTest, RoleOfALevel) {
  struct Case {
    std::int64_t level;
    PowerLevelRole role;
  };
  // Moderator starts at 50 and admin at 100. Owner is matched by equality, so one below and one
  // above it both read as admin.
  for (const auto& c : std::vector<Case>{{-1, PowerLevelRole::user},
                                         {49, PowerLevelRole::user},
                                         {50, PowerLevelRole::moderator},
                                         {99, PowerLevelRole::moderator},
                                         {100, PowerLevelRole::admin},
                                         {PowerLevel::owner - 1, PowerLevelRole::admin},
                                         {PowerLevel::owner, PowerLevelRole::owner},
                                         {PowerLevel::owner + 1, PowerLevelRole::admin}}) {
    EXPECT_EQ(powerLevelRoleOf(c.level), c.role) << c.level;
  }
  EXPECT_EQ(toString(PowerLevelRole::moderator), "PowerLevelRole.moderator");
}

TEST_F(PowerLevelsTest, LevelOfAUser) {
  struct Case {
    std::string name;
    std::optional<std::string> version;  // no create event when absent
    json additionalCreators;
    json powerLevels;  // no power-levels event when null
    std::string user;
    std::int64_t expected;
  };
  // Levels written as text instead of numbers; the cases below expect them to be treated as if
  // they were absent.
  const json ignoredText = {{"users", {{"@creator:x", "100"}, {"@b:x", "100"}}}};
  // The order of sources: from version 12 a creator is owner whatever the users list says;
  // otherwise the users entry, then users_default, and 100 for the creator only when neither gives
  // a number. Additional creators matter from version 12 on, and a version such as
  // "org.example.12" is not read as 12.
  const std::vector<Case> cases = {
      {"no power levels: the creator", "11", nullptr, nullptr, "@creator:x", 100},
      {"no power levels: anyone else", "11", nullptr, nullptr, "@b:x", 0},
      {"no create event", std::nullopt, nullptr, nullptr, "@creator:x", 0},
      {"users entry", "11", nullptr, {{"users", {{"@b:x", 42}}}}, "@b:x", 42},
      {"users_default", "11", nullptr, {{"users_default", 7}}, "@b:x", 7},
      {"users_default beats the creator fallback",
       "11",
       nullptr,
       {{"users_default", 7}},
       "@creator:x",
       7},
      {"a level as text is ignored", "11", nullptr, ignoredText, "@b:x", 0},
      {"a level as text is ignored: creator fallback", "11", nullptr, ignoredText, "@creator:x",
       100},
      {"a level as text is ignored: users_default",
       "11",
       nullptr,
       {{"users", {{"@b:x", "100"}}}, {"users_default", 3}},
       "@b:x",
       3},
      {"v12 creator outranks its users entry",
       "12",
       nullptr,
       {{"users", {{"@creator:x", 50}}}},
       "@creator:x",
       PowerLevel::owner},
      {"v12 additional creator",
       "12",
       json{"@c2:x"},
       {{"users", {{"@c2:x", 1}}}},
       "@c2:x",
       PowerLevel::owner},
      {"v13 creator", "13", nullptr, nullptr, "@creator:x", PowerLevel::owner},
      {"v12 non-creator admin", "12", json{"@c2:x"}, {{"users", {{"@b:x", 100}}}}, "@b:x", 100},
      {"v11 additional creator gets nothing", "11", json{"@c2:x"}, nullptr, "@c2:x", 0},
      {"v11 additional creator: users_default",
       "11",
       json{"@c2:x"},
       {{"users_default", 5}},
       "@c2:x",
       5},
      {"prefixed version is no number", "org.example.12", json{"@c2:x"}, nullptr, "@creator:x",
       100},
      {"prefixed version: additional creator", "org.example.12", json{"@c2:x"}, nullptr, "@c2:x",
       0},
      {"levels above 2^53 stay exact",
       "11",
       nullptr,
       {{"users", {{"@b:x", std::int64_t{1} << 62}}}},
       "@b:x",
       std::int64_t{1} << 62},
  };
  for (const auto& c : cases) {
    // Clears all state, since a case without a create or power-levels event would otherwise see
    // those of the case before.
    room->updateInfo([&](matrix::RoomInfo& info) { info.states.clear(); });
    if (c.version) create(*c.version, c.additionalCreators);
    if (!c.powerLevels.is_null()) state("m.room.power_levels", c.powerLevels);
    EXPECT_EQ(room->getPowerLevelByUserId(c.user), c.expected) << c.name;
  }
}

TEST_F(PowerLevelsTest, CreatorsAndVersionComeFromTheCreateEvent) {
  EXPECT_TRUE(room->creatorUserIds().empty());
  EXPECT_EQ(room->roomVersion(), std::nullopt);
  create("12", json{"@c2:x", "@creator:x", "@c3:x"});
  // The sender comes first, followed by the additional creators in their order. "@creator:x" is
  // listed there too but appears once.
  EXPECT_EQ(room->creatorUserIds(), (std::vector<std::string>{"@creator:x", "@c2:x", "@c3:x"}));
  EXPECT_EQ(room->roomVersion(), "12");
}

// Own user as an additional creator, facing an admin at 100.
TEST_F(PowerLevelsTest, AdditionalCreatorsOutrankAdminsOnlyFromVersion12) {
  for (const auto& [version, outranks] :
       std::vector<std::pair<std::string, bool>>{{"12", true}, {"11", false}}) {
    room->updateInfo([&](matrix::RoomInfo& info) { info.states.clear(); });
    create(version, json{kMe});
    // Both users hold 100 here. In version 12 the own user counts as owner and outranks the admin;
    // in version 11 it is 100 against 100, and an equal level is not enough.
    state("m.room.power_levels", {{"users", {{"@admin:x", 100}, {kMe, 100}}}});
    member("@admin:x", "join");
    // The admin has the only member event, so the first participant is that user.
    const auto admin = room->getParticipants().front();
    EXPECT_EQ(admin.canBan(), outranks) << version;
    EXPECT_EQ(admin.canKick(), outranks) << version;
    EXPECT_EQ(admin.canChangeUserPowerLevel(), outranks) << version;
    EXPECT_EQ(room->ownPowerLevel(), outranks ? PowerLevel::owner : 100) << version;
  }
}

TEST_F(PowerLevelsTest, RoomWithoutPowerLevels) {
  create("11");  // created by someone else: own level 0
  EXPECT_EQ(room->ownPowerLevel(), 0);
  // Without a power-levels event, sending, inviting and changing state need level 0, while
  // banning, kicking and redacting stay out of reach.
  EXPECT_TRUE(room->canSendEvent("m.room.message"));
  EXPECT_TRUE(room->canSendDefaultMessages());
  EXPECT_TRUE(room->canInvite());
  EXPECT_EQ(room->powerForChangingStateEvent("m.room.name"), 0);
  EXPECT_TRUE(room->canChangeStateEvent("m.room.name"));
  EXPECT_TRUE(room->canChangeHistoryVisibility());
  EXPECT_FALSE(room->canBan());
  EXPECT_FALSE(room->canKick());
  EXPECT_FALSE(room->canRedact());
}

TEST_F(PowerLevelsTest, ThresholdsOfTheOwnUser) {
  create("11");
  // The own level is 50 and the thresholds lie around it: 51 refuses, 50 is just enough. An entry
  // under "events" goes before the defaults, so m.room.message needs 50 although events_default is
  // 60, and m.room.topic, which has no entry, takes state_default.
  state("m.room.power_levels", {{"users", {{kMe, 50}}},
                                {"events", {{"m.room.name", 51}, {"m.room.message", 50}}},
                                {"events_default", 60},
                                {"state_default", 40},
                                {"ban", 51},
                                {"invite", 50}});
  EXPECT_EQ(room->powerForChangingStateEvent("m.room.name"), 51);
  EXPECT_EQ(room->powerForChangingStateEvent("m.room.topic"), 40);
  EXPECT_FALSE(room->canChangeStateEvent("m.room.name"));
  EXPECT_TRUE(room->canChangeStateEvent("m.room.topic"));
  EXPECT_TRUE(room->canSendEvent("m.room.message"));
  EXPECT_TRUE(room->canSendDefaultMessages());
  EXPECT_FALSE(room->canSendEvent("m.sticker")) << "events_default";
  EXPECT_FALSE(room->canBan());
  EXPECT_TRUE(room->canKick()) << "kick defaults to 50";
  EXPECT_TRUE(room->canRedact()) << "redact defaults to 50";
  EXPECT_TRUE(room->canInvite());

  // The new event replaces the old thresholds as a whole. With the event present but no
  // state_default, the level is 50, not the 0 of a room that has no power-levels event.
  state("m.room.power_levels", {{"users", {{kMe, 50}}}});
  EXPECT_EQ(room->powerForChangingStateEvent("m.room.topic"), 50) << "state_default defaults to 50";
}

TEST_F(PowerLevelsTest, NotifyingTheRoomNeedsTheNotificationsLevel) {
  // Without a "notifications" entry the level needed is 50, and 49 falls one short.
  state("m.room.power_levels", {{"users", {{"@b:x", 49}}}});
  EXPECT_FALSE(room->canSendNotification("@b:x"));
  state("m.room.power_levels", {{"users", {{"@b:x", 49}}}, {"notifications", {{"room", 0}}}});
  EXPECT_TRUE(room->canSendNotification("@b:x"));
  EXPECT_FALSE(room->canSendNotification("@b:x", "other")) << "other kinds need 50";
}

TEST_F(PowerLevelsTest, LeftAndInvitedRoomsMayOnlyNotify) {
  create("11");
  // At 100 the own user may do all of this as a joined member, so the refusals below come from the
  // membership alone.
  state("m.room.power_levels", {{"users", {{kMe, 100}}}, {"notifications", {{"room", 0}}}});
  member("@b:x", "join");
  const Event own(json{{"body", "mine"}}, "m.room.message", "$mine", kMe,
                  timestampFromMilliseconds(1), room);
  const Event theirs(json{{"body", "theirs"}}, "m.room.message", "$theirs", "@b:x",
                     timestampFromMilliseconds(1), room);
  // Confirms the starting point; if banning were refused already, the loop would prove nothing.
  ASSERT_TRUE(room->canBan());

  for (const auto membership : {Membership::leave, Membership::invite, Membership::ban}) {
    room->updateInfo([&](matrix::RoomInfo& info) { info.membership = membership; });
    const auto label = std::string(wire(membership));
    EXPECT_FALSE(room->canBan()) << label;
    EXPECT_FALSE(room->canKick()) << label;
    EXPECT_FALSE(room->canRedact()) << label;
    EXPECT_FALSE(room->canInvite()) << label;
    EXPECT_FALSE(room->canSendEvent("m.room.message")) << label;
    EXPECT_FALSE(room->canSendDefaultMessages()) << label;
    EXPECT_FALSE(room->canChangeStateEvent("m.room.name")) << label;
    EXPECT_FALSE(room->canChangeHistoryVisibility()) << label;
    const auto b = room->getParticipants().front();
    EXPECT_FALSE(b.canBan() || b.canKick() || b.canChangeUserPowerLevel()) << label;
    EXPECT_TRUE(room->canSendNotification(kMe)) << label;
    // An own message can be redacted without the room's redact permission, which is refused just
    // above; a message from someone else cannot.
    EXPECT_TRUE(own.canRedact()) << label;
    EXPECT_FALSE(theirs.canRedact()) << label;
  }
}

TEST_F(PowerLevelsTest, DefaultMessagesNeedEncryptionAndNoTombstone) {
  // An empty json value is null, so this is the same as giving no additional creators.
  create("11", json{});
  state("m.room.power_levels", {{"users", {{kMe, 100}}}});
  state("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}});
  EXPECT_FALSE(room->canSendDefaultMessages()) << "no encryption on this client";

  // Takes the encryption event out again, to show that it was the only obstacle for a user at 100.
  room->updateInfo([&](matrix::RoomInfo& info) { info.states.erase("m.room.encryption"); });
  EXPECT_TRUE(room->canSendDefaultMessages());
  state("m.room.tombstone", {{"replacement_room", "!new:x"}});
  EXPECT_FALSE(room->canSendDefaultMessages());
}

TEST_F(PowerLevelsTest, MemberChecksCompareWithTheOwnLevel) {
  create("11");
  // One member below the own level and one equal to it, so both sides of the comparison are
  // covered.
  state("m.room.power_levels", {{"users", {{kMe, 50}, {"@peer:x", 50}, {"@low:x", 10}}}});
  struct Case {
    std::string id;
    std::string membership;
    bool ban, kick, changePower;
  };
  // Kicking needs a member who is joined, invited or knocking; banning also works on one who has
  // left. A peer at 50 is out of reach for all three. The own user may change its own level but
  // not kick or ban itself.
  const std::vector<Case> cases = {
      {"@low:x", "join", true, true, true},  {"@low:x", "invite", true, true, true},
      {"@low:x", "knock", true, true, true}, {"@low:x", "leave", true, false, true},
      {"@low:x", "ban", true, false, true},  {"@peer:x", "join", false, false, false},
      {kMe, "join", false, false, true},
  };
  for (const auto& c : cases) {
    // Only the membership changes between the cases; the power levels stored above stay in force.
    member(c.id, c.membership);
    // Looks the user up by id, as someone who has left or is banned is needed here too.
    const auto user = room->unsafeGetUserFromMemoryOrFallback(c.id);
    const auto label = c.id + " " + c.membership;
    EXPECT_EQ(user.canBan(), c.ban) << label;
    EXPECT_EQ(user.canKick(), c.kick) << label;
    EXPECT_EQ(user.canChangeUserPowerLevel(), c.changePower) << label;
  }
  EXPECT_EQ(room->unsafeGetUserFromMemoryOrFallback("@low:x").powerLevel(), 10);
}

TEST_F(PowerLevelsTest, OwnLevelWithoutUserIdIsZero) {
  create("11");
  account.client().userID.reset();
  // The default level of 30 is not handed to a client without a user id; the own level is 0.
  state("m.room.power_levels", {{"users_default", 30}});
  EXPECT_EQ(room->ownPowerLevel(), 0);
}

}  // namespace
}  // namespace matrix
