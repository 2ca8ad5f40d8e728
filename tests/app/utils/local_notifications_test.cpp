// Desktop notifications of two accounts on the test session's bus, shown by
// a FakeNotificationServer: one per room with its payload and escaped text,
// withdrawn by the user's own receipt only, and a click that opens the room
// in its account.

#include "app/utils/local_notifications.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/push_payload.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_notification_server.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_receipts.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// Every message notifies, as the servers' default rules have it.
const nlohmann::json kPushRules = {
    {"global",
     {{"underride",
       {{{"rule_id", ".m.rule.message"},
         {"default", true},
         {"enabled", true},
         {"conditions", {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}}},
         {"actions", {"notify"}}}}}}}};

class LocalNotificationsTest : public ::testing::Test {
 protected:
  LocalNotificationsTest() {
    for (auto* account : {&aliceAccount, &bobAccount}) {
      const auto& user = account == &aliceAccount ? alice : bob;
      hs.setAccountData(user, "m.push_rules", kPushRules);
      testing::signInWithoutRequest(account->client(), hs, user);
    }
    notifications->setClients([this] { return state->clients(); });
    notifications->install(handlers);
    state = std::make_shared<MatrixState>(
        std::vector<std::shared_ptr<matrix::Client>>{aliceAccount.shared(), bobAccount.shared()}, nullptr, handlers);
  }
  ~LocalNotificationsTest() override {
    state.reset();
    notifications.reset();
    pumpEventQueue();
  }

  void sync(testing::TestClient& account) {
    runUntilComplete(account.client().oneShotSync());
    pumpEventQueue();
  }
  // A room of carol's that bob is in, known to bob's client.
  testing::FakeRoom roomWithBob(const std::string& name) {
    auto room = hs.createRoom(carol, {.name = name, .invite = {bob.id}});
    hs.join(room, bob);
    return room;
  }
  std::optional<testing::FakeNotificationServer::Notification> shownFor(const testing::FakeRoom& room) {
    const auto id = notificationIdOfRoom(room);
    for (const auto& shown : server.shown()) {
      if (shown.id == id) return shown;
    }
    return std::nullopt;
  }
  // The server's id of what the program shows for the room.
  std::uint32_t notificationIdOfRoom(const testing::FakeRoom& room) {
    std::uint32_t id = 0;
    for (const auto& notification : server.notified()) {
      if (notification.summary == titles[room.id]) id = notification.id;
    }
    return id;
  }

  testing::FakeNotificationServer server;
  testing::StatefulHomeserver hs;
  testing::FakeReceipts receipts{hs};
  testing::FakeUser alice = hs.addUser("@alice:localhost", "password");
  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
  testing::FakeUser carol = hs.addUser("@carol:localhost", "password");
  testing::TempDir dir;
  testing::TestClient aliceAccount{dir.file("alice.sqlite"), {}, "", "alice-account"};
  testing::TestClient bobAccount{dir.file("bob.sqlite"), {}, "", "bob-account"};
  std::map<std::string, std::string> titles;
  std::vector<NotificationTarget> opened;
  std::shared_ptr<LocalNotifications> notifications = std::make_shared<LocalNotifications>(LocalNotifications::Options{
      .activeRoomId = [] { return std::optional<std::string>(); },
      .openRoom = [this](NotificationTarget target) { opened.push_back(std::move(target)); }});
  MatrixState::Handlers handlers;
  std::shared_ptr<MatrixState> state;
};

TEST_F(LocalNotificationsTest, AMessageOnTheSecondAccountShowsOneNotificationPerRoomWithdrawnByItsOwnReceipt) {
  const auto garden = roomWithBob("Garden");
  const auto shed = roomWithBob("Shed");
  titles = {{garden.id, "Garden"}, {shed.id, "Shed"}};
  sync(aliceAccount);
  sync(bobAccount);  // the first answer notifies of nothing
  ASSERT_TRUE(server.notified().empty());

  hs.sendEvent(garden, carol, "m.room.message", testing::textMessage("first"));
  const auto last = hs.sendEvent(garden, carol, "m.room.message", testing::textMessage("<b>hi</b> & bye"));
  const auto inShed = hs.sendEvent(shed, carol, "m.room.message", testing::textMessage("in the shed"));
  sync(bobAccount);
  runUntil([&] { return server.notified().size() == 3; });

  const auto notified = server.notified();
  EXPECT_EQ(notified[0].summary, "Garden");
  // The second of the room replaces the first on screen.
  EXPECT_EQ(notified[1].replacesId, notified[0].id);
  ASSERT_EQ(server.shown().size(), 2u);
  const auto shown = shownFor(garden);
  ASSERT_TRUE(shown);
  // The text is the message's, never markup.
  EXPECT_EQ(shown->body, "Carol: &lt;b&gt;hi&lt;/b&gt; &amp; bye");
  EXPECT_EQ(shown->soundName, "message-new-instant");
  using Action = std::pair<std::string, std::string>;
  EXPECT_EQ(shown->actions, (std::vector<Action>{{"default", "open"}, {"markAsRead", "Mark as read"}, {"mute", "Mute"}}));

  // Carol read the shed: bob's notification stays.
  receipts.set(shed, carol, inShed);
  sync(bobAccount);
  EXPECT_TRUE(server.closed().empty());
  // Bob read the garden on another device: withdrawn.
  receipts.set(garden, bob, last);
  sync(bobAccount);
  EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{notificationIdOfRoom(garden)});
  EXPECT_FALSE(shownFor(garden));
  EXPECT_TRUE(shownFor(shed));

  // A click opens the room in bob's account with the event it was about.
  server.click(notificationIdOfRoom(shed));
  runUntil([&] { return !opened.empty(); });
  EXPECT_EQ(opened[0].client, bobAccount.shared());
  EXPECT_EQ(opened[0].roomId, shed.id);
  EXPECT_EQ(opened[0].eventId, inShed);
  EXPECT_FALSE(opened[0].enterCall);
  EXPECT_EQ(notificationLocation(opened[0]),
            "/rooms/" + matrix::Uri::encodeComponent(shed.id) + "?client=bob-account");

  // "Mark as read" sends the receipt; the answer that echoes it withdraws the notification.
  const auto readMarkersSent = [&] {
    int count = 0;
    for (const auto& request : hs.scripted().requests()) {
      if (request.method == "POST" && request.pathSegments().back() == "read_markers") ++count;
    }
    return count;
  };
  server.click(notificationIdOfRoom(shed), "markAsRead");
  runUntil([&] { return readMarkersSent() == 1; });
  sync(bobAccount);
  EXPECT_EQ(server.closed().size(), 2u);
  EXPECT_FALSE(shownFor(shed));
}

TEST_F(LocalNotificationsTest, AClickOnAnUnknownRoomWaitsForItsSyncAtMostThirtySeconds) {
  sync(bobAccount);
  const auto payload = QuorvelChatPushPayload{"bob-account", "!later:localhost", "$e"}.toString();
  {
    async::ScopedFakeClock clock;
    auto click = notifications->notificationTap({.payload = payload});
    pumpEventQueue();
    clock->advance(LocalNotifications::kRoomWait);
    EXPECT_THROW(runUntilComplete(click), async::TimeoutException);
    EXPECT_TRUE(opened.empty());
  }
  // A room that arrives in time is opened.
  auto garden = roomWithBob("Garden");
  auto click = notifications->notificationTap(
      {.payload = QuorvelChatPushPayload{"bob-account", garden.id, "$e"}.toString()});
  sync(bobAccount);
  runUntilComplete(click);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].roomId, garden.id);
  EXPECT_EQ(opened[0].client, bobAccount.shared());
}

}  // namespace
}  // namespace tandrel::app
