// Room::sendTextEvent, sendReaction and sendLocation against the
// StatefulHomeserver: the content each one puts on the wire.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using matrix::Event;
using matrix::TextSendOptions;
using nlohmann::json;

// Sends texts, a reaction and a location through a joined room and compares the JSON that reached
// the fake server. SetUp gives the room a second member whose display name needs the bracketed
// mention form. `sent` wraps one send and returns the body of the newest recorded request, and the
// table tests run their cases through it. The request log keeps growing over a test, so checks
// compare its size before and after or read its last entry.
class RoomTextSendingTest : public StatefulRoomClientTest {
 protected:
  // Bob, known to the room under a display name with a blank.
  void SetUp() override {
    start();
    // Members who arrive by sync once the room has loaded all its state
    // are kept in memory.
    runUntilComplete(room->postLoad());
    bob = hs.addUser("@bob:localhost", "builder");
    // The invite has to precede the join, and the display name event follows the join so that it
    // is the member state the sync delivers.
    hs.invite(fakeRoom, alice, bob);
    hs.join(fakeRoom, bob);
    hs.sendState(fakeRoom, bob, "m.room.member", bob.id,
                 {{"membership", "join"}, {"displayname", "Bob Builder"}});
    runUntilComplete(client->oneShotSync());
    // The mention cases below rest on this lookup, so a failure here stops the test before they
    // give misleading results.
    ASSERT_EQ(room->getMention("@[Bob Builder]"), bob.id);
  }

  // The body of the one send request that sending `text` makes.
  json sent(const std::string& text, TextSendOptions options = {}) {
    const auto before = sendRequests().size();
    const auto id = runUntilComplete(room->sendTextEvent(text, std::move(options)));
    // ASSERT_ macros work only in void functions. This one returns a value, so it goes on after a
    // failure, and the empty check below keeps `back()` off an empty vector.
    EXPECT_TRUE(id);
    const auto requests = sendRequests();
    EXPECT_EQ(requests.size(), before + 1);
    return requests.empty() ? json() : requests.back().bodyJson();
  }

  FakeUser bob;
};

TEST_F(RoomTextSendingTest, MentionsNameTheUsersOfTheTextButNeverTheSender) {
  struct Case {
    std::string text;
    json mentions;  // null: no "m.mentions"
  };
  const std::vector<Case> cases = {
      {"hello there", nullptr},
      {"write to bob@localhost", nullptr},
      {"hi @room", {{"room", true}}},
      {"@bob:localhost and again @bob:localhost", {{"user_ids", {"@bob:localhost"}}}},
      {"@[Bob Builder] look", {{"user_ids", {"@bob:localhost"}}}},
      {"@[Nobody Here] look", nullptr},
      {"note to @alice:localhost", nullptr},
      // Only "@room" exactly counts; "@room," is a token that names nobody.
      {"@room, @carol:example.org and @room",
       {{"room", true}, {"user_ids", {"@carol:example.org"}}}},
  };
  for (const auto& [text, mentions] : cases) {
    SCOPED_TRACE(text);
    TextSendOptions options;
    options.parseCommands = false;
    // `value` yields a null json when the key is absent, which is what the `nullptr` rows compare
    // equal to.
    EXPECT_EQ(sent(text, options).value("m.mentions", json()), mentions);
  }
}

TEST_F(RoomTextSendingTest, ARepliedSenderIsMentionedEvenWhenItIsTheSender) {
  TextSendOptions options;
  options.parseCommands = false;
  options.inReplyTo = ownMessage();
  // The order counts in a JSON array: the users named in the text come first, then the author of
  // the replied message. Alice is the sender here, and a plain "@alice:localhost" in the text
  // would not have listed her.
  EXPECT_EQ(sent("@bob:localhost agreed", options)["m.mentions"],
            (json{{"user_ids", {"@bob:localhost", "@alice:localhost"}}}));
}

TEST_F(RoomTextSendingTest, HtmlIsSentOnlyWhenMarkdownChangesTheText) {
  struct Case {
    std::string text;
    bool parseMarkdown;
    std::optional<std::string> formattedBody;
  };
  const std::vector<Case> cases = {
      {"plain words", true, std::nullopt},
      // The renderer's line breaks and character references read back as
      // the text they came from.
      {"line one\nline two\nline three", true, std::nullopt},
      {"fish & chips <3 \"quoted\" <b>", true, std::nullopt},
      {"**bold**", true, "<strong>bold</strong>"},
      {"**bold**\nnext", true, "<strong>bold</strong><br/>next"},
      {"**bold**", false, std::nullopt},
  };
  for (const auto& [text, parseMarkdown, formattedBody] : cases) {
    SCOPED_TRACE(text);
    TextSendOptions options;
    options.parseCommands = false;
    options.parseMarkdown = parseMarkdown;
    const auto content = sent(text, options);
    EXPECT_EQ(content["body"], text);
    EXPECT_EQ(content["msgtype"], "m.text");
    if (formattedBody) {
      // `content` is const, and `[]` on a const json must not be used with a missing key. `value`
      // turns a missing key into "", which fails the comparison cleanly.
      EXPECT_EQ(content.value("format", ""), "org.matrix.custom.html");
      EXPECT_EQ(content.value("formatted_body", ""), *formattedBody);
    } else {
      EXPECT_FALSE(content.contains("format"));
      EXPECT_FALSE(content.contains("formatted_body"));
    }
  }
}

TEST_F(RoomTextSendingTest, ASlashTextIsSentAsItStandsOnlyWithCommandsOff) {
  TextSendOptions literal;
  literal.parseCommands = false;
  literal.msgtype = "m.notice";
  const auto content = sent("/nosuchcommand now", literal);
  EXPECT_EQ(content["body"], "/nosuchcommand now");
  EXPECT_EQ(content["msgtype"], "m.notice");

  const auto before = sendRequests().size();
  // With default options the same text is taken as an unknown command: the result is empty and the
  // request count stays put.
  EXPECT_EQ(runUntilComplete(room->sendTextEvent("/nosuchcommand now")), std::nullopt);
  EXPECT_EQ(sendRequests().size(), before);
}

TEST_F(RoomTextSendingTest, ReactionsAndLocationsCarryExactlyTheirContent) {
  const auto target = ownMessage();
  const auto reaction = runUntilComplete(room->sendReaction(target.eventId, "\U0001F44D"));
  ASSERT_TRUE(reaction);
  auto request = sendRequests().back();
  // The path splits into _matrix, client, v3, rooms, room id, send, type and transaction id, so
  // index 6 is the event type.
  EXPECT_EQ(request.pathSegments().at(6), "m.reaction");
  // Comparing the whole body also catches a surplus key.
  EXPECT_EQ(
      request.bodyJson(),
      (json{
          {"m.relates_to",
           {{"rel_type", "m.annotation"}, {"event_id", target.eventId}, {"key", "\U0001F44D"}}}}));

  const auto location = runUntilComplete(room->sendLocation("Here", "geo:51.5,-0.1"));
  ASSERT_TRUE(location);
  request = sendRequests().back();
  EXPECT_EQ(request.pathSegments().at(6), "m.room.message");
  EXPECT_EQ(request.bodyJson(), (json{{"msgtype", "m.location"},
                                      {"body", "Here"},
                                      {"geo_uri", "geo:51.5,-0.1"},
                                      {"org.matrix.msc3488.location", {{"uri", "geo:51.5,-0.1"}}},
                                      {"org.matrix.msc3488.asset", {{"type", "m.self"}}}}));
  // Both are shown and sent like every other event.
  EXPECT_EQ(room->lastEvent->eventId, *location);
}

}  // namespace
}  // namespace tandrel::testing
