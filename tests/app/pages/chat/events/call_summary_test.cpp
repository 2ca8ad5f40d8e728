// Reading and writing the call summary a direct call leaves in its chat.

#include "app/pages/chat/events/call_summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "l10n/l10n.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

// Checks that a call summary survives the trip into a chat message and back, and that its wording
// follows the person reading it. The fixture supplies the surroundings: a room on a test client,
// the English strings and a factory that wraps any JSON in a message event. One test feeds records
// to the reader, broken ones included; the other writes summaries, reads one back and compares the
// texts.
class CallSummaryTest : public ::testing::Test {
 protected:
  // The sender is fixed as @me:x even for records whose caller is @peer:x, so a caller read from
  // the sender would fail. The id $call is the one the redaction names.
  matrix::Event event(json content) {
    return matrix::Event(std::move(content), "m.room.message", "$call", "@me:x", matrix::timestampFromMilliseconds(1),
                         room);
  }
  // The directory comes before the account and the account before the room, since members are
  // built in this order and destroyed in reverse.
  testing::TempDir dir;
  testing::TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<matrix::Room> room = std::make_shared<matrix::Room>("!r:x", account.client());
  std::shared_ptr<const l10n::L10n> english =
      testing::runUntilComplete(l10n::lookupL10n(*l10n::parseLocaleName("en")));
};

TEST_F(CallSummaryTest, ReadsTheRecordLeniently) {
  struct Case {
    const char* name;
    json record;
    std::optional<CallSummary> summary;
  };
  // Only the caller is indispensable: an unusable result, duration or intent falls back to missed,
  // zero seconds and voice.
  const Case cases[] = {
      {"missed voice call",
       {{"caller", "@me:x"}, {"result", "missed"}, {"duration", 0}, {"intent", "voice"}},
       CallSummary{"@me:x", true, std::chrono::seconds(0), false}},
      {"ended video call",
       {{"caller", "@peer:x"}, {"result", "ended"}, {"duration", 65}, {"intent", "video"}},
       CallSummary{"@peer:x", false, std::chrono::seconds(65), true}},
      {"duration no integer", {{"caller", "@me:x"}, {"result", "ended"}, {"duration", 65.5}},
       CallSummary{"@me:x", false, std::chrono::seconds(0), false}},
      {"unknown result counts as missed", {{"caller", "@me:x"}, {"result", "odd"}},
       CallSummary{"@me:x", true, std::chrono::seconds(0), false}},
      {"no caller", {{"result", "ended"}}, std::nullopt},
      {"caller no text", {{"caller", 5}}, std::nullopt},
      {"record no object", "call", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallSummary::fromEvent(event({{"msgtype", "m.notice"}, {"body", "x"}, {"chat.tandrel.call", c.record}})),
              c.summary)
        << c.name;
  }
  // The record names a caller, so the empty result has to come from the redaction.
  auto redacted = event({{"chat.tandrel.call", {{"caller", "@me:x"}}}});
  redacted.setRedactionEvent(matrix::Event(json::object(), "m.room.redaction", "$r", "@me:x",
                                           matrix::timestampFromMilliseconds(2), room, {.redacts = "$call"}));
  EXPECT_EQ(CallSummary::fromEvent(redacted), std::nullopt) << "a redacted summary is none";
}

TEST_F(CallSummaryTest, WritesTheMessageItReadsBackWithTitlesAndDurations) {
  const CallSummary answered{"@peer:x", false, std::chrono::seconds(65), true};
  EXPECT_EQ(answered.toContent(), (json{{"msgtype", "m.notice"},
                                        {"body", "Video call \u00b7 1:05"},
                                        {"chat.tandrel.call",
                                         {{"caller", "@peer:x"}, {"result", "ended"}, {"duration", 65},
                                          {"intent", "video"}}}}));
  EXPECT_EQ(CallSummary::fromEvent(event(answered.toContent())), answered);
  const CallSummary missed{"@me:x", true, std::chrono::seconds(0), false};
  EXPECT_EQ(missed.toContent()["body"], "Voice call (no answer)");

  // Minutes are not folded into hours: 3725 seconds are 62 * 60 + 5, hence 62:05.
  for (const auto& [seconds, text] : std::vector<std::pair<int, std::string>>{{0, "0:00"}, {65, "1:05"}, {3725, "62:05"}}) {
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((CallSummary{"@me:x", false, std::chrono::seconds(seconds), false}.durationText()), text);
  }
  // The last argument is the reader's own id. Equal to the caller it gives the canceled or
  // outgoing wording, otherwise the missed or incoming one.
  EXPECT_EQ(missed.title(*english, "@me:x"), "Canceled call");
  EXPECT_EQ(missed.title(*english, "@other:x"), "Missed call");
  EXPECT_EQ(answered.title(*english, "@peer:x"), "Outgoing call");
  EXPECT_EQ(answered.title(*english, "@me:x"), "Incoming call");
}

}  // namespace
}  // namespace tandrel::app
