// One-line texts of events, with the English defaults.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/event_localizations.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// The table of texts handed to the synchronous calls by reference; the asynchronous test passes
// null or a shared pointer instead.
const MatrixLocalizations& english() { return MatrixDefaultLocalizations::instance(); }

// Shows which names reach the texts that name a redactor.
class BracketedRedactor : public MatrixDefaultLocalizations {
 public:
  // Just the two lines that name a redactor are overridden, so the rest stays English. The
  // brackets mark where the argument begins and ends: "Ben" gives "removed [Ben]", and an id or an
  // empty name would show at once.
  std::string removedBy(std::string_view name) const override {
    return "removed [" + std::string(name) + "]";
  }
  // Words the m.room.redaction event itself, whereas removedBy words the event that was redacted.
  // In both cases the name is that of the redaction's sender.
  std::string redactedAnEvent(std::string_view name) const override {
    return "redacted [" + std::string(name) + "]";
  }
};

// Builds events for one room whose members are known, so that ids can be turned into display
// names. The member states are put into the room directly, with no sync.
class EventTextsTest : public ::testing::Test {
 protected:
  EventTextsTest() {
    // Has to equal the id of the member "Me" below: the lines with "You" are expected when the
    // sender or the target is this id.
    account.client().userID = "@me:x";
    const std::pair<const char*, const char*> members[] = {
        {"@anna:x", "Anna"}, {"@ben:x", "Ben"}, {"@me:x", "Me"}};
    // Runs in the constructor body because each User is given the room pointer, which the member
    // initialisers have set by then. The user id is the key under which the name is found later.
    for (const auto& [id, name] : members) {
      room->setState(std::make_shared<User>(id, room, "join", name));
    }
  }

  // The other builders all end here. The event id is the fixed "$e" and the time is 1 ms after the
  // epoch, so cases differ only in what they pass in.
  Event event(std::string type, json content, std::string sender = "@anna:x",
              Event::Fields fields = {}) {
    return Event(std::move(content), std::move(type), "$e", std::move(sender),
                 timestampFromMilliseconds(1), room, std::move(fields));
  }
  Event message(json content, std::string sender = "@anna:x") {
    return event("m.room.message", std::move(content), std::move(sender));
  }
  // The sender acts and the state key says whose membership changes: equal ids make it the
  // member's own step, such as leaving, and different ids a kick or an invitation.
  Event member(json content, std::string sender, std::string stateKey,
               std::optional<json> previous = std::nullopt) {
    Event::Fields fields{.stateKey = std::move(stateKey)};
    // Left unset when there is no previous content, so the code under test meets an event without
    // "prev_content" and not one with an empty object.
    if (previous) fields.unsignedData = json{{"prev_content", *previous}};
    return event("m.room.member", std::move(content), std::move(sender), std::move(fields));
  }
  // The caller chooses the status because the text turns on it: a synced target names the
  // redactor, and one with status error, sending or sent reads "Sending cancelled".
  Event redacted(EventStatus status, std::string redactor) {
    auto target = message({{"msgtype", "m.text"}, {"body", "secret"}});
    target.status = status;
    // The redaction refers to "$e", the id that event() has given the target. Its sender becomes
    // the name in the text, so Anna, who wrote the message, does not appear.
    target.setRedactionEvent(
        event("m.room.redaction", json::object(), std::move(redactor), {.redacts = "$e"}));
    return target;
  }

  // The order of these three matters. The account's database file lies in dir and the room refers
  // to the account's client, so each is built after what it needs, and destruction runs the other
  // way round.
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());
};

// Each case must give its line and also count as a known type. A type outside the table is no
// error: it gets a general line with the raw type name in it.
TEST_F(EventTextsTest, EveryTableTypeHasItsEnglishLine) {
  struct Case {
    std::string type;
    json content;
    std::string expected;
  };
  // Types appear more than once where a value may fail. An unrecognised value such as "secret"
  // shortens the line to "Anna changed the join rules". A missing name, or a topic that is a
  // number, counts as empty text, so those lines end in a blank.
  const std::vector<Case> cases = {
      {"m.sticker", {{"body", "cat"}}, "Anna sent a sticker"},
      {"m.room.redaction", json::object(), "Anna redacted an event"},
      {"m.room.aliases", json::object(), "Anna changed the room aliases"},
      {"m.room.canonical_alias", json::object(), "Anna changed the room invitation link"},
      {"m.room.create", json::object(), "Anna created the chat"},
      {"m.room.tombstone", json::object(), "Room has been upgraded"},
      {"m.room.join_rules", {{"join_rule", "public"}}, "Anna changed the join rules to Anyone can join"},
      {"m.room.join_rules", {{"join_rule", "knock_restricted"}},
       "Anna changed the join rules to knockRestricted"},
      {"m.room.join_rules", {{"join_rule", "secret"}}, "Anna changed the join rules"},
      {"m.room.member", {{"membership", "join"}}, "Anna joined the chat"},
      {"m.room.power_levels", json::object(), "Anna changed the chat permissions"},
      {"m.room.name", {{"name", "Lunch <&>"}}, "Anna changed the chat name to Lunch <&>"},
      {"m.room.name", json::object(), "Anna changed the chat name to "},
      {"m.room.topic", {{"topic", "Food"}}, "Anna changed the chat description to Food"},
      {"m.room.topic", {{"topic", 3}}, "Anna changed the chat description to "},
      {"m.room.avatar", json::object(), "Anna changed the chat avatar"},
      {"m.room.guest_access", {{"guest_access", "can_join"}},
       "Anna changed the guest access rules to Guests can join"},
      {"m.room.guest_access", {{"guest_access", "maybe"}}, "Anna changed the guest access rules"},
      {"m.room.history_visibility", {{"history_visibility", "world_readable"}},
       "Anna changed the history visibility to Visible for everyone"},
      {"m.room.history_visibility", json::object(), "Anna changed the history visibility"},
      {"m.room.encryption", json::object(), "Anna activated end to end encryption"},
      {"m.call.answer", json::object(), "answeredTheCall"},
      {"m.call.hangup", json::object(), "endedTheCall"},
      {"m.call.invite", json::object(), "startedACall"},
      {"m.call.candidates", json::object(), "sentCallInformations"},
      {"m.room.encrypted", {{"msgtype", "m.bad.encrypted"}, {"body", "Unknown encryption algorithm."}},
       "Could not decrypt message: Unknown encryption algorithm."},
      {"m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}, "hi"},
      {"m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"key", "👍"}}}},
       "Anna reacted with 👍"},
      {"m.reaction", {{"body", "fallback"}}, "Anna reacted with fallback"},
      {"com.corvane.refreshing_last_event", json::object(), "Refreshing last event..."},
      {"org.matrix.msc3381.poll.start", json::object(), "Anna started a poll"},
      {"org.matrix.msc3381.poll.end", json::object(), "Poll has been ended"},
  };
  for (const auto& c : cases) {
    // Membership lines find their target through the state key, so this type needs member(). With
    // @anna:x as both sender and target the change is her own join.
    const auto e = c.type == "m.room.member"
                       ? member(c.content, "@anna:x", "@anna:x")
                       : event(c.type, c.content);
    EXPECT_EQ(e.calcLocalizedBodyFallback(english()), c.expected) << c.type << " " << c.content;
    EXPECT_TRUE(e.isEventTypeKnown()) << c.type;
  }
  // The cases above use 25 different types, one for each entry of the table. A new entry makes
  // this check fail until the number is raised, which is the moment to add a case for it.
  EXPECT_EQ(EventLocalizations::localizationsMap().size(), 25u);

  // The content has a body, yet it is not shown: for an unknown type the text names "m.custom"
  // instead of "x".
  const auto unknown = event("m.custom", {{"body", "x"}});
  EXPECT_FALSE(unknown.isEventTypeKnown());
  EXPECT_EQ(unknown.calcLocalizedBodyFallback(english()), "Unknown event m.custom");
}

// All of these are m.room.message events, so the choice rests on the content. Types with a fixed
// line ignore the body, which is why "a.png" does not show, while a notice or a message without a
// type gives its body as it is.
TEST_F(EventTextsTest, MessageTextFollowsTheMessageType) {
  // An audio with the voice key is a voice message. Its duration is in milliseconds: 65'000 is 65
  // seconds, shown as 01:05. A missing duration, or one given as text, drops the time and keeps
  // the rest. Three bodies of undecryptable messages are swapped for shorter reasons; another one,
  // "Olm says no", passes through after the prefix.
  const std::pair<json, std::string> cases[] = {
      {{{"msgtype", "m.image"}, {"body", "a.png"}}, "Anna sent a picture"},
      {{{"msgtype", "m.file"}, {"body", "a.pdf"}}, "Anna sent a file"},
      {{{"msgtype", "m.audio"}, {"body", "a.ogg"}}, "Anna sent an audio"},
      {{{"msgtype", "m.audio"},
        {"org.matrix.msc3245.voice", json::object()},
        {"info", {{"duration", 65'000}}}},
       "Anna: 01:05 Voice message"},
      {{{"msgtype", "m.audio"}, {"org.matrix.msc3245.voice", json::object()}},
       "Anna: Voice message"},
      {{{"msgtype", "m.audio"},
        {"org.matrix.msc3245.voice", json::object()},
        {"info", {{"duration", "65000"}}}},
       "Anna: Voice message"},
      {{{"msgtype", "m.video"}}, "Anna sent a video"},
      {{{"msgtype", "m.location"}}, "Anna shared the location"},
      {{{"msgtype", "m.sticker"}}, "Anna sent a sticker"},
      {{{"msgtype", "m.emote"}, {"body", "waves"}}, "* waves"},
      {{{"msgtype", "m.key.verification.request"}}, "Anna requested key verification"},
      {{{"msgtype", "m.key.verification.cancel"}}, "Anna canceled key verification"},
      {{{"msgtype", "m.key.verification.done"}}, "Anna completed key verification"},
      {{{"msgtype", "m.key.verification.ready"}}, "Anna is ready for key verification"},
      {{{"msgtype", "m.key.verification.accept"}}, "Anna accepted key verification request"},
      {{{"msgtype", "m.key.verification.start"}}, "Anna started key verification"},
      {{{"msgtype", "org.matrix.msc4075.rtc.notification"}}, "Incoming call from Anna"},
      {{{"msgtype", "m.notice"}, {"body", "note"}}, "note"},
      {{{"body", "no type"}}, "no type"},
      {{{"msgtype", "m.bad.encrypted"},
        {"body", "The secure channel with the sender was corrupted."}},
       "Could not decrypt message: The secure channel has been corrupted."},
      {{{"msgtype", "m.bad.encrypted"}, {"body", "Encryption is not enabled in your client."}},
       "Could not decrypt message: Encryption not enabled."},
      {{{"msgtype", "m.bad.encrypted"}, {"body", "The sender has not sent us the session key."}},
       "Could not decrypt message: No permission."},
      {{{"msgtype", "m.bad.encrypted"}, {"body", "Olm says no"}},
       "Could not decrypt message: Olm says no"},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(message(content).calcLocalizedBodyFallback(english()), expected) << content;
  }
  // The content has no "msgtype" here, so messageType() has to take the answer from the event
  // type.
  EXPECT_EQ(event("m.sticker", json::object()).messageType(), "m.sticker");
}

// When the prefix is asked for, text and emote bodies get the sender's name and a colon. The own
// user becomes "You" and not the display name "Me".
TEST_F(EventTextsTest, SenderPrefixOnlyOnTextLikeMessages) {
  const LocalizedBodyOptions prefixed{.withSenderNamePrefix = true};
  const auto text = json{{"msgtype", "m.text"}, {"body", "hi"}};
  EXPECT_EQ(message(text).calcLocalizedBodyFallback(english(), prefixed), "Anna: hi");
  EXPECT_EQ(message(text, "@me:x").calcLocalizedBodyFallback(english(), prefixed), "You: hi");
  EXPECT_EQ(message({{"msgtype", "m.emote"}, {"body", "waves"}})
                .calcLocalizedBodyFallback(english(), prefixed),
            "Anna: * waves");
  // Unknown to the room: the localpart stands for the name.
  EXPECT_EQ(message(text, "@carl_x:x").calcLocalizedBodyFallback(english(), prefixed),
            "Carl X: hi");
  // The option changes nothing here, because the line names Anna already; otherwise it would read
  // "Anna: Anna sent a picture".
  EXPECT_EQ(message({{"msgtype", "m.image"}, {"body", "a.png"}})
                .calcLocalizedBodyFallback(english(), prefixed),
            "Anna sent a picture");
  EXPECT_EQ(event("m.sticker", json::object()).calcLocalizedBodyFallback(english(), prefixed),
            "Anna sent a sticker");
}

// The wording depends on the step from the previous to the new membership, on whether sender and
// target are the same, and on whether the own user takes part. Invite to leave alone has four
// lines: rejected by Anna or by "you", and withdrawn by Ben or by "you".
TEST_F(EventTextsTest, MembershipTexts) {
  struct Case {
    json content;
    std::string sender;
    std::string stateKey;
    // nullopt means that the event carries no previous content, as for a first join. That is a
    // different input from a previous "leave", even where both read "joined the chat".
    std::optional<json> previous;
    std::string expected;
  };
  const json joined = {{"membership", "join"}};
  const json invited = {{"membership", "invite"}};
  const json left = {{"membership", "leave"}};
  const json banned = {{"membership", "ban"}};
  // In the first two cases the membership stays "join", so the profile fields decide. The rename
  // line ends with the new name from the content, "Anne", while its subject is still "Anna".
  const std::vector<Case> cases = {
      {{{"membership", "join"}, {"avatar_url", "mxc://x/new"}}, "@anna:x", "@anna:x", joined,
       "Anna changed the profile avatar"},
      {{{"membership", "join"}, {"displayname", "Anne"}}, "@anna:x", "@anna:x",
       json{{"membership", "join"}, {"displayname", "Anna"}}, "Anna changed the displayname to Anne"},
      {joined, "@anna:x", "@anna:x", std::nullopt, "Anna joined the chat"},
      {joined, "@me:x", "@me:x", left, "You joined the chat"},
      {left, "@anna:x", "@anna:x", left, "Anna joined the chat"},
      {joined, "@anna:x", "@anna:x", invited, "Anna accepted the invitation"},
      {joined, "@me:x", "@me:x", invited, "You accepted the invitation"},
      {left, "@anna:x", "@anna:x", invited, "Anna rejected the invitation"},
      {left, "@me:x", "@me:x", invited, "You have rejected the invitation"},
      {left, "@me:x", "@anna:x", invited, "You have withdrawn the invitation for Anna"},
      {left, "@ben:x", "@anna:x", invited, "Ben has withdrawn the invitation for Anna"},
      {left, "@anna:x", "@anna:x", joined, "Anna left the chat"},
      {left, "@me:x", "@anna:x", joined, "You kicked Anna"},
      {left, "@ben:x", "@anna:x", joined, "Ben kicked Anna"},
      {invited, "@me:x", "@anna:x", std::nullopt, "You invited Anna"},
      {invited, "@anna:x", "@me:x", std::nullopt, "You have been invited by Anna"},
      {invited, "@ben:x", "@anna:x", left, "Ben has invited Anna"},
      {banned, "@me:x", "@anna:x", joined, "You have banned Anna"},
      {banned, "@ben:x", "@anna:x", invited, "Ben banned Anna"},
      {left, "@me:x", "@anna:x", banned, "You unbanned Anna"},
      {left, "@ben:x", "@anna:x", banned, "Ben unbanned Anna"},
      {{{"membership", "knock"}}, "@anna:x", "@anna:x", left, "Anna has knocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member(c.content, c.sender, c.stateKey, c.previous).calcLocalizedBodyFallback(english()),
              c.expected)
        << c.sender << " " << c.stateKey << " " << c.content << " after "
        << c.previous.value_or(json());
  }
  // Without a state key there is no target to name.
  EXPECT_EQ(event("m.room.member", joined).calcLocalizedBodyFallback(english()), " joined the chat");
}

// For a synced event the redaction is a removal, and the text says by whom. With the other
// statuses the same redaction reads as a send that was called off, and Ben is not named.
TEST_F(EventTextsTest, RedactedEventsNameTheRedactorOrSayTheSendWasCancelled) {
  EXPECT_EQ(redacted(EventStatus::synced, "@ben:x").calcLocalizedBodyFallback(english()),
            "Removed by Ben");
  // A status of sent belongs to this group too: the server's answer alone does not make the event
  // count as synced.
  for (const auto status : {EventStatus::error, EventStatus::sending, EventStatus::sent}) {
    EXPECT_EQ(redacted(status, "@ben:x").calcLocalizedBodyFallback(english()), "Sending cancelled")
        << static_cast<int>(status);
  }
  // The localisation gets names it made itself, not events.
  const BracketedRedactor bracketed;
  EXPECT_EQ(redacted(EventStatus::synced, "@ben:x").calcLocalizedBodyFallback(bracketed),
            "removed [Ben]");
  // This is the redaction itself, and it refers to "$x", an event that the test never makes. The
  // text can therefore rest on nothing but the sender.
  EXPECT_EQ(event("m.room.redaction", json::object(), "@ben:x", {.redacts = "$x"})
                .calcLocalizedBodyFallback(bracketed),
            "redacted [Ben]");

  // The unlocalised body names the member state's display name, else the id.
  EXPECT_EQ(redacted(EventStatus::synced, "@ben:x").calcUnlocalizedBody(), "Removed by Ben");
  // @zed:x has no member state in the room, so the id is used whole. The localised sender prefix
  // differs here: it turns @carl_x:x into "Carl X".
  EXPECT_EQ(redacted(EventStatus::synced, "@zed:x").calcUnlocalizedBody(), "Removed by @zed:x");
}

TEST_F(EventTextsTest, AnEventWhoseRoomIsGoneNamesUsersByTheirIds) {
  const auto text = message({{"msgtype", "m.text"}, {"body", "hi"}});
  const auto image = message({{"msgtype", "m.image"}, {"body", "a.png"}});
  const auto kick = member({{"membership", "leave"}}, "@ben:x", "@anna:x",
                           json{{"membership", "join"}});
  // The events were built while the room existed, and the texts are asked for after it has gone.
  // They show that an event does not keep its room alive: names can no longer be looked up, and
  // the full id is used, not a name made from the localpart.
  room.reset();
  EXPECT_EQ(text.calcLocalizedBodyFallback(english(), {.withSenderNamePrefix = true}),
            "@anna:x: hi");
  EXPECT_EQ(image.calcLocalizedBodyFallback(english()), "@anna:x sent a picture");
  // This line needs two names, the sender's and the target's, and each of them falls back to its
  // id.
  EXPECT_EQ(kick.calcLocalizedBodyFallback(english()), "@ben:x kicked @anna:x");
}

// An edit carries two texts: the outer body, marked with "* ", and the real one in
// "m.new_content". hideEdit picks the second, provided that the relation is "m.replace" and the
// new content has a body that is text.
TEST_F(EventTextsTest, HiddenEditsShowTheNewContent) {
  const json edit = {
      {"msgtype", "m.text"},
      {"body", "* new"},
      {"m.new_content",
       {{"msgtype", "m.text"},
        {"body", "new"},
        {"format", "org.matrix.custom.html"},
        {"formatted_body", "<b>new</b> &amp; bold"}}},
      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$old"}}}};
  const auto e = message(edit);
  EXPECT_EQ(e.calcLocalizedBodyFallback(english()), "* new");
  EXPECT_EQ(e.calcLocalizedBodyFallback(english(), {.hideEdit = true}), "new");
  // The formatted body inside the new content is used here: <b>new</b> becomes **new** and &amp;
  // becomes &. So hideEdit swaps in the whole new content, not just its body.
  EXPECT_EQ(e.calcUnlocalizedBody({.plaintextBody = true, .hideEdit = true}), "**new** & bold");

  // Without a usable new content the body stays.
  auto noNewContent = edit;
  // A number is no usable body. The outer text must then survive with its marker, instead of an
  // empty text or an error.
  noNewContent["m.new_content"] = {{"body", 5}};
  EXPECT_EQ(message(noNewContent).calcUnlocalizedBody({.hideEdit = true}), "* new");
  auto notAnEdit = edit;
  // The new content is still there and well formed; the relation type alone makes the reader pass
  // over it.
  notAnEdit["m.relates_to"]["rel_type"] = "m.thread";
  EXPECT_EQ(message(notAnEdit).calcUnlocalizedBody({.hideEdit = true}), "* new");
}

// A reply fallback is recognised narrowly: a quote at the very start of the body, with the
// sender's id in angle brackets on its first line, and a blank line after it. In these cases
// anything else counts as the writer's own text and is kept whole.
TEST_F(EventTextsTest, HiddenReplyFallbacksLeaveOnlyTheAnswer) {
  // The second body has one blank more after ">" than the third, and that is enough to keep it.
  // The third shows that "* " may stand before the sender, that \r\n line ends are accepted, and
  // that the same pattern further down stays.
  const std::pair<std::string, std::string> cases[] = {
      {"> <@ben:x> question\n> more\n\nanswer", "answer"},
      {">  * <@ben:x> waves\r\n\r\nanswer", ">  * <@ben:x> waves\r\n\r\nanswer"},
      {"> * <@ben:x> waves\r\n\r\nanswer\n\n> <@ben:x> not at the start\n\n", 
       "answer\n\n> <@ben:x> not at the start\n\n"},
      {"> quoting without a sender\n\nanswer", "> quoting without a sender\n\nanswer"},
  };
  for (const auto& [body, expected] : cases) {
    const auto e = message({{"msgtype", "m.text"}, {"body", body}});
    EXPECT_EQ(e.calcUnlocalizedBody({.hideReply = true}), expected) << body;
    EXPECT_EQ(e.calcUnlocalizedBody(), body);
  }
  // Converted HTML has lost its fallback already: a leading quote is content.
  const auto html = message({{"msgtype", "m.text"},
                             {"body", "> <@ben:x> q\n\nanswer"},
                             {"format", "org.matrix.custom.html"},
                             {"formatted_body", "&gt; <b>&lt;@ben:x&gt; q</b>\n\nanswer"}});
  // The two calls are compared with each other and not with a fixed text, so the check holds
  // however the HTML is converted: hideReply must make no difference to it.
  EXPECT_EQ(html.calcUnlocalizedBody({.hideReply = true, .plaintextBody = true}),
            html.calcUnlocalizedBody({.plaintextBody = true}));
}

// The result is plain text to show. Markdown marks go and references are decoded, but tags and "&"
// typed in the body remain. Blanks at both ends are cut, so a body of blanks alone becomes empty.
TEST_F(EventTextsTest, RemovingMarkdownKeepsThePlainTextUnescaped) {
  // In the long case the code keeps its content and the link its label, while the image goes
  // together with its alternative text. Two blanks before a line end are a hard break in Markdown
  // and still give a single "\n".
  const std::pair<std::string, std::string> cases[] = {
      {"**bold** and _it_", "bold and it"},
      {"  # Title\n\n- one\n- two  ", "Title\n\none\ntwo"},
      {"<b>x</b> & y", "<b>x</b> & y"},
      {" \n ", ""},
      // References decoded; a ">" inside an attribute value ends no tag.
      {"`code` [link](https://x.org \"ti>tle\") &amp; &copy; ![pic](mxc://x/y \"a>b\")",
       "code link & ©"},
      {"a\nb  \nc", "a\nb\nc"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(message({{"msgtype", "m.text"}, {"body", body}})
                  .calcUnlocalizedBody({.removeMarkdown = true}),
              expected)
        << body;
  }
  // A deep nesting from the network is walked without recursion.
  const auto deep = std::string(5000, '>') + " x";
  // Each ">" opens one more block quote, so the "x" sits 5000 levels deep and must be all that is
  // left.
  EXPECT_EQ(message({{"msgtype", "m.text"}, {"body", deep}})
                .calcUnlocalizedBody({.removeMarkdown = true}),
            "x");
}

// The asynchronous call hides fallbacks by itself: no options are passed, yet the quoted question,
// the blank line after it and the ** marks are gone.
TEST_F(EventTextsTest, AsynchronousTextHidesFallbacksAndMarkdown) {
  const auto reply = message({{"msgtype", "m.text"},
                              {"body", "> <@ben:x> question\n\n**sure**"},
                              {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$q"}}}}}});
  // Null is accepted as the localisation here, and the call still completes with a text.
  EXPECT_EQ(runUntilComplete(reply.calcLocalizedBody(nullptr, true)), "Anna: sure");
  const auto bracketed = std::make_shared<BracketedRedactor>();
  EXPECT_EQ(runUntilComplete(redacted(EventStatus::synced, "@ben:x").calcLocalizedBody(bracketed)),
            "removed [Ben]");
}

}  // namespace
}  // namespace matrix
