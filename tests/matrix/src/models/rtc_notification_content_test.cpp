/*
 * Reads the content of call notification events, and writes a new one. The fixture's events go
 * through two readers: fromEvent throws and gives a reason, while tryParseRtcNotificationContent
 * returns nullopt for the same contents and also for an event of another type. Writing is tested
 * under a fake clock, because the send time is taken from the clock.
 */
#include "matrix/src/models/rtc_notification_content.hpp"

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;

class RtcNotificationContentTest : public ::testing::Test {
 protected:
  // The type defaults to that of a call notification, so a test passes one only to show that
  // another type is turned down.
  Event event(json content, std::string type = kRtcNotificationEventType) {
    return Event(std::move(content), std::move(type), "$call", "@a:x", timestampFromMilliseconds(1),
                 room);
  }

  tandrel::testing::TempDir dir;
  tandrel::testing::TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());
};

TEST_F(RtcNotificationContentTest, ReadsRingWithTheDefaultLifetime) {
  const auto content =
      RtcNotificationContent::fromEvent(event({{"notification_type", "ring"}, {"sender_ts", 1234}}));
  EXPECT_EQ(content.notificationType, RtcNotificationType::ring);
  EXPECT_EQ(content.senderTs, timestampFromMilliseconds(1234));
  // The content has no lifetime, so this is the default. A lifetime that is present but is text
  // fails instead of falling back to it.
  EXPECT_EQ(content.lifetime, std::chrono::milliseconds(30000));
}

TEST_F(RtcNotificationContentTest, ContentsThatDoNotReadGiveNothing) {
  struct Case {
    const char* name;
    json content;
    std::string message;  // of fromEvent; "" when any failure will do
  };
  // Exact messages are expected just for the notification type, and they contain the value found,
  // or null for a missing one. A content with a wrong type and no time reports the type. The time
  // out of range is 1 ms above the largest one that reads.
  const Case cases[] = {
      {"type in another case", {{"notification_type", "Ring"}, {"sender_ts", 1}},
       "Invalid or missing notification_type: Ring"},
      {"no type", {{"sender_ts", 1}}, "Invalid or missing notification_type: null"},
      {"type checked before the time", {{"notification_type", "call"}},
       "Invalid or missing notification_type: call"},
      {"type of another kind", {{"notification_type", 1}, {"sender_ts", 1}}, ""},
      {"no sender time", {{"notification_type", "ring"}}, ""},
      {"sender time as text", {{"notification_type", "ring"}, {"sender_ts", "1"}}, ""},
      {"sender time as a fraction", {{"notification_type", "ring"}, {"sender_ts", 1.5}}, ""},
      {"sender time out of range",
       {{"notification_type", "ring"}, {"sender_ts", 8'640'000'000'000'001}}, ""},
      {"lifetime as text",
       {{"notification_type", "ring"}, {"sender_ts", 1}, {"lifetime", "30000"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = event(c.content);
    // Both readers get the same event: this one has to swallow the failure, and fromEvent below
    // has to throw it.
    EXPECT_EQ(tryParseRtcNotificationContent(e), std::nullopt);
    try {
      RtcNotificationContent::fromEvent(e);
      ADD_FAILURE() << "read";
    } catch (const std::exception& error) {
      if (!c.message.empty()) EXPECT_EQ(error.what(), c.message);
    }
  }
  // The largest time there is still reads.
  EXPECT_TRUE(tryParseRtcNotificationContent(
      event({{"notification_type", "ring"}, {"sender_ts", 8'640'000'000'000'000}})));
}

TEST_F(RtcNotificationContentTest, OnlyCallNotificationEventsAreRead) {
  const json valid = {{"notification_type", "notification"}, {"sender_ts", 5}, {"lifetime", 10}};
  EXPECT_FALSE(isRtcNotificationEvent(event(valid, "m.room.message")));
  // The content is valid, as the later call shows; the event type alone makes it unreadable.
  EXPECT_EQ(tryParseRtcNotificationContent(event(valid, "m.room.message")), std::nullopt);
  const auto parsed = tryParseRtcNotificationContent(event(valid));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->notificationType, RtcNotificationType::notification);
  EXPECT_EQ(parsed->lifetime, std::chrono::milliseconds(10));
}

TEST_F(RtcNotificationContentTest, CreateIsSentNowForThirtySeconds) {
  tandrel::async::ScopedFakeClock clock;
  // The 123 at the end of the expected time comes from this step, as the fake clock starts at
  // 1700000000000 ms.
  clock->advance(std::chrono::milliseconds(123));
  // Compared as text and not as a JSON value, so the order of the keys counts too: it is not
  // alphabetical.
  EXPECT_EQ(RtcNotificationContent::create(RtcNotificationType::notification).toJson().dump(),
            R"({"sender_ts":1700000000123,"lifetime":30000,"notification_type":"notification"})");
}

}  // namespace
}  // namespace matrix
