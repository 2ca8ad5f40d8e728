/*
 * Checks that a push payload survives the trip through its text form, and that notification
 * actions and ids map the same way each time. Text is read as an account, a room and an optional
 * event; text with another number of parts has to equal a default-made payload.
 */
#include "app/utils/push_payload.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

TEST(PushPayloadTest, OnlyThreePartsReadAsAPayload) {
  const struct {
    const char* text;
    QuorvelChatPushPayload payload;
  } cases[] = {
      {"bob-account|!room:x|$event", {"bob-account", "!room:x", "$event"}},
      // An invitation's notification, and one without an event.
      {"a|!r:x|invite_for_!r:x", {"a", "!r:x", "invite_for_!r:x"}},
      {"a|!r:x|", {"a", "!r:x", std::nullopt}},
      {"a|!r:x|$e|more", {}},
      {"a|!r:x", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(QuorvelChatPushPayload::fromString(c.text), c.payload) << c.text;
  const QuorvelChatPushPayload payload{"bob-account", "!room:x", "$event"};
  // Writing and reading back guards against the two directions drifting apart, which the table of
  // texts alone would miss.
  EXPECT_EQ(QuorvelChatPushPayload::fromString(payload.toString()), payload);
}

TEST(PushPayloadTest, ActionsAreNamedAndIdsAreStablePerAccountAndRoom) {
  for (auto action : {QuorvelChatNotificationActions::markAsRead, QuorvelChatNotificationActions::reply,
                      QuorvelChatNotificationActions::mute, QuorvelChatNotificationActions::open,
                      QuorvelChatNotificationActions::enterCall}) {
    // Each name has to lead back to its own action, so no two of these can share a name.
    EXPECT_EQ(notificationActionNamed(nameOf(action)), action);
  }
  EXPECT_EQ(nameOf(QuorvelChatNotificationActions::markAsRead), "markAsRead");
  EXPECT_EQ(notificationActionNamed("delete"), std::nullopt);

  // The same in every run (a fixed value), another for another account or room.
  EXPECT_EQ(notificationIdOf("a", "!r:x"), notificationIdOf("a", "!r:x"));
  EXPECT_EQ(notificationIdOf("a", "!r:x"), 927593458);
  EXPECT_NE(notificationIdOf("a", "!r:x"), notificationIdOf("b", "!r:x"));
  EXPECT_NE(notificationIdOf("a", "!r:x"), notificationIdOf("a", "!s:x"));
  EXPECT_GT(notificationIdOf("a", "!r:x"), 0);
}

}  // namespace
}  // namespace tandrel::app
