// The permissions page's rows from a room's power levels, the change of one
// level against the stateful homeserver, and the chooser's refusals.

#include "app/pages/chat_permissions_settings/chat_permissions_settings_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "l10n/l10n_languages.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::ordered_json;
using Controller = ChatPermissionsSettingsController;

const auto kL10n = std::make_shared<const l10n::L10nEn>();

std::vector<std::string> keys(const std::vector<PermissionRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.permissionKey + "=" + std::to_string(row.permission));
  return out;
}

TEST(PermissionRowsTest, FollowTheContentsOrderWithTheCallRowAdded) {
  const auto content = ordered_json::parse(R"({
    "ban": 50, "events": {"m.room.name": 50, "m.room.power_levels": 100}, "events_default": 0, "invite": 0,
    "kick": 50, "notifications": {"room": 50}, "redact": 50, "state_default": 50,
    "users": {"@a:b": 100}, "users_default": 0})");
  auto rows = Controller::rowsOf(&content, true, *kL10n);
  EXPECT_EQ(keys(rows.chat), (std::vector<std::string>{"ban=50", "events_default=0", "invite=0", "kick=50",
                                                        "redact=50", "state_default=50", "users_default=0"}));
  EXPECT_EQ(keys(rows.notifications), (std::vector<std::string>{"room=50"}));
  EXPECT_EQ(keys(rows.events), (std::vector<std::string>{"m.room.name=50", "m.room.power_levels=100",
                                                         "org.matrix.msc3401.call.member=50"}));
  EXPECT_EQ(rows.events.back().label, "Create or join a group call");
  EXPECT_EQ(rows.chat.front().label, "Ban from chat");

  struct Case {
    const char* name;
    std::optional<ordered_json> content;
    std::vector<std::string> chat, notifications, events;
  };
  const std::vector<Case> cases = {
      {"no power-levels event", std::nullopt, {}, {"room=0"}, {"org.matrix.msc3401.call.member=50"}},
      {"events without the call, state_default 100",
       ordered_json::parse(R"({"state_default": 100, "events": {"m.room.topic": 50, "m.room.avatar": null}})"),
       {"state_default=100"}, {"room=0"}, {"m.room.topic=50", "org.matrix.msc3401.call.member=100"}},
      {"an event level that is no integer",
       ordered_json::parse(R"({"events": {"m.room.topic": 50, "m.room.name": "high"}, "notifications": {"room": "x"}})"),
       {}, {"room=0"}, {"org.matrix.msc3401.call.member=50"}},
  };
  for (const auto& c : cases) {
    const auto made = Controller::rowsOf(c.content ? &*c.content : nullptr, false, *kL10n);
    EXPECT_EQ(keys(made.chat), c.chat) << c.name;
    EXPECT_EQ(keys(made.notifications), c.notifications) << c.name;
    EXPECT_EQ(keys(made.events), c.events) << c.name;
  }
}

TEST(PermissionRowsTest, TheLevelMenuShowsTheCurrentLevelInItsRole) {
  const auto labels = [](std::int64_t level) {
    std::vector<std::string> out;
    for (const auto& item : Controller::menuItems(level, *kL10n)) out.push_back(item.label);
    return out;
  };
  EXPECT_EQ(labels(75), (std::vector<std::string>{"0 - User", "75 - Moderator", "100 - Admin", "Custom"}));
  EXPECT_EQ(labels(200), (std::vector<std::string>{"0 - User", "50 - Moderator", "200 - Admin", "Custom"}));
  EXPECT_EQ(Controller::menuItems(75, *kL10n)[1].level, 75);
  EXPECT_EQ(Controller::menuItems(75, *kL10n)[3].level, std::nullopt);
  EXPECT_EQ(powerLevelRole(49), PowerLevelRole::user);
  EXPECT_EQ(powerLevelRole(50), PowerLevelRole::moderator);
  EXPECT_EQ(powerLevelRole(100), PowerLevelRole::admin);
  EXPECT_EQ(powerLevelRole(9007199254740991), PowerLevelRole::owner);
}

class ChatPermissionsTest : public testing::StatefulRoomClientTest {
 protected:
  void SetUp() override {
    start();
    testing::runUntilComplete(room->postLoad());
    controller = std::make_unique<Controller>(client, fakeRoom.id, kL10n);
    controller->setDialogs(dialogs);
  }
  void TearDown() override {
    controller.reset();
    StatefulRoomClientTest::TearDown();
  }
  nlohmann::json serverLevels() {
    const auto events = hs.timeline(fakeRoom);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["type"] == "m.room.power_levels") return (*it)["content"];
    }
    return nullptr;
  }
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::unique_ptr<Controller> controller;
};

TEST_F(ChatPermissionsTest, ACustomLevelIsTypedCheckedAndSentAndThePageFollowsTheSync) {
  ASSERT_TRUE(controller->hasRoom());
  const auto& kick = controller->chatRows().at(3);
  ASSERT_EQ(kick.permissionKey, "kick");
  EXPECT_TRUE(kick.canEdit);
  const auto kickId = controller->chatRows().idAt(3);

  dialogs->enterText({"150", "abc", "-5"}).waitForLoading();
  controller->editPowerLevel("kick", 50, std::nullopt);
  testing::runUntil([&] { return serverLevels()["kick"] == -5; });
  EXPECT_EQ(dialogs->asked()[0].refusals,
            (std::vector<std::string>{"No permission", "Please enter a number greater than 0"}));
  EXPECT_EQ(serverLevels()["ban"], 50) << "the rest of the content is sent as it was";

  testing::runUntilComplete(client->oneShotSync());
  testing::pumpEventQueue();
  EXPECT_EQ(controller->chatRows().at(3).permission, -5);
  EXPECT_EQ(controller->chatRows().idAt(3), kickId) << "the row is updated, not made again";

  dialogs->waitForLoading();
  controller->editPowerLevel("room", 50, 0, "notifications");
  testing::runUntil([&] { return serverLevels().contains("notifications"); });
  EXPECT_EQ(serverLevels()["notifications"]["room"], 0);
}

TEST_F(ChatPermissionsTest, EventLevelsShowAndAreWrittenBackInTheServersKeyOrder) {
  // The room keeps state with sorted keys; the server's own text is unsorted.
  const std::string text =
      R"({"users":{"@alice:localhost":100},"events":{"m.room.topic":50,"m.room.avatar":75,"m.room.name":60},)"
      R"("state_default":50,"kick":50,"ban":50})";
  const auto statePath = "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/state/m.room.power_levels/";
  hs.sendState(fakeRoom, alice, "m.room.power_levels", "", nlohmann::json::parse(text));
  hs.on("GET", statePath).replyRaw(200, text, "application/json");
  testing::runUntilComplete(client->oneShotSync());
  const auto eventOrder = [&] {
    std::vector<std::string> out;
    for (const auto& row : controller->eventRows().items()) out.push_back(row.permissionKey);
    return out;
  };
  const std::vector<std::string> received = {"m.room.topic", "m.room.avatar", "m.room.name",
                                             "org.matrix.msc3401.call.member"};
  testing::runUntil([&] { return eventOrder() == received; });
  EXPECT_EQ(keys(controller->chatRows().items()), (std::vector<std::string>{"state_default=50", "kick=50", "ban=50"}));

  dialogs->waitForLoading();
  controller->editPowerLevel("m.room.avatar", 75, 100, "events");
  testing::runUntil([&] { return serverLevels()["events"]["m.room.avatar"] == 100; });
  const auto puts = hs.scripted().requestsTo("PUT", statePath);
  ASSERT_EQ(puts.size(), 1U);
  EXPECT_EQ(puts[0].bodyText(),
            R"({"users":{"@alice:localhost":100},"events":{"m.room.topic":50,"m.room.avatar":100,"m.room.name":60},)"
            R"("state_default":50,"kick":50,"ban":50})");

  // A level changed since the server's answer is not brought back by it.
  hs.sendState(fakeRoom, alice, "m.room.power_levels", "",
               {{"users", {{"@alice:localhost", 100}}}, {"events", {{"m.room.name", 10}}}});
  testing::runUntilComplete(client->oneShotSync());
  testing::pumpEventQueue();
  EXPECT_EQ(keys(controller->eventRows().items()),
            (std::vector<std::string>{"m.room.name=10", "org.matrix.msc3401.call.member=50"}));
}

TEST_F(ChatPermissionsTest, AMemberWhoMayNotChangeThemIsToldSoAndNothingIsSent) {
  auto bob = hs.addUser("@bob:localhost", "builder");
  hs.invite(fakeRoom, alice, bob);
  hs.join(fakeRoom, bob);
  auto other = addClient(bob);
  testing::runUntilComplete(other->getRoomById(fakeRoom.id)->postLoad());
  Controller bobsPage(other, fakeRoom.id, kL10n);
  bobsPage.setDialogs(dialogs);
  EXPECT_FALSE(bobsPage.chatRows().at(0).canEdit);
  std::vector<std::string> snacks;
  bobsPage.signal_snackBar().connect([&](std::string text) { snacks.push_back(text); });
  const auto before = serverLevels();
  bobsPage.editPowerLevel("ban", 50, 0);
  testing::pumpEventQueue();
  EXPECT_EQ(snacks, (std::vector<std::string>{"No permission"}));
  EXPECT_EQ(serverLevels(), before);

  Controller nowhere(client, "!gone:localhost", kL10n);
  EXPECT_FALSE(nowhere.hasRoom());
}

}  // namespace
}  // namespace tandrel::app
