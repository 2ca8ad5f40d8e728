/*
 * Builds push rule sets as JSON, compiles them through TryGetPushRule and PushruleEvaluator,
 * matches events against a FakeRoom and checks the notify flag that comes out. Small builders make
 * the messages, conditions and rules, so a table row shows little more than what it varies. The
 * tests move from the default rule file, over the order of rule kinds and single conditions, to
 * rules that fail to compile, costly patterns and malformed input. Where dropped rules or
 * abandoned matches must leave a trace, a LogCapture is created before the evaluator so that it
 * sees the log events.
 */
#include "matrix/src/utils/push_rule_evaluator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

// FakeRoom, message() and the room rules share this id, so a room rule carrying it applies unless
// a test picks another one.
constexpr const char* kRoomId = "!room:example.org";

// Answers the evaluator's questions about the room from plain fields, read anew at each call. A
// test can therefore change a field between two matches and reuse both the room and the evaluator,
// as MemberCountOperators does.
struct FakeRoom : PushRuleRoom {
  std::string id = kRoomId;
  std::int64_t members = 5;
  std::optional<std::string> displayName;
  // Refuses everyone by default, so a rule on the sender's permission matches only where a test
  // installs its own function. It must stay callable: an empty std::function would throw from
  // canSendNotification.
  std::function<bool(std::string_view, std::string_view)> permission =
      [](std::string_view, std::string_view) { return false; };

  std::string roomId() const override { return id; }
  std::int64_t joinedMemberCount() const override { return members; }
  std::optional<std::string> ownDisplayName() const override { return displayName; }
  // Calling a std::function is a const operation, so the installed lambda may record its calls
  // even though this method is const.
  bool canSendNotification(std::string_view user, std::string_view key) const override {
    return permission(user, key);
  }
};

// Takes the object that maps rule kinds to lists, not the whole event around it. Rules go through
// the real parser, which turns a malformed set into an empty one, so a typo in a test's JSON can
// make an expected "no notification" pass for the wrong reason.
PushruleEvaluator evaluatorOf(const json& global) {
  return PushruleEvaluator::fromRuleset(TryGetPushRule::tryFromJson(global));
}

// The room id is FakeRoom's default one, and the default sender is the one the sender rules below
// name. Tests that need a field missing or different change the returned object.
json message(const std::string& body, const std::string& sender = "@bob:example.org") {
  return {{"type", "m.room.message"},
          {"sender", sender},
          {"event_id", "$e"},
          {"room_id", kRoomId},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// Shape of override and underride rules. An empty condition list matches every event, which later
// tests use for a rule that must decide if it is reached.
json rule(const std::string& id, json conditions, json actions = json::array({"notify"})) {
  return {{"rule_id", id},
          {"enabled", true},
          {"conditions", std::move(conditions)},
          {"actions", std::move(actions)}};
}

// The kind is written last, so it wins over a "kind" among the fields. The fields are taken by
// value, which leaves the caller's object unchanged.
json condition(const std::string& kind, json fields = json::object()) {
  fields["kind"] = kind;
  return fields;
}

// One override rule with one condition that notifies.
json overrideWith(json cond) { return {{"override", {rule("r", json::array({std::move(cond)}))}}}; }

// Content rules carry a pattern in place of a condition list, and it is matched against the
// message body. The pattern doubles as the rule id here, so give two rules in one set different
// patterns.
json contentRule(const std::string& pattern) {
  return {{"rule_id", pattern},
          {"enabled", true},
          {"pattern", pattern},
          {"actions", json::array({"notify"})}};
}

// `object` with its keys replaced or added from `changes`.
json with(json object, const json& changes) {
  // Replaces top-level keys only and does not merge nested objects: passing a "content" with just
  // a msgtype would drop the body.
  object.update(changes);
  return object;
}

// The file holds a whole event with the rule kinds under content.global. Invalid JSON throws, but
// a missing key yields null instead of an error, so the file must keep this nesting.
json defaultRules() {
  return json::parse(tandrel::testing::readFile(
      tandrel::testing::testDataPath("default_push_rules.json")))["content"]["global"];
}

// The rules belong to @heavy:localhost, the user whose invite notifies. Each event runs through
// the complete set, so a row's result belongs to the first rule that matches, and an event that
// matches none, such as the topic change, does not notify.
TEST(PushruleEvaluatorTest, ServerDefaultRuleSet) {
  const auto evaluator = evaluatorOf(defaultRules());
  // The state key names the user whose membership changes, while the sender stays the same. The
  // two invite rows thus differ only in who is invited.
  const auto member = [](const std::string& membership, const std::string& stateKey) {
    return json{{"type", "m.room.member"},
                {"sender", "@bob:localhost"},
                {"state_key", stateKey},
                {"content", {{"membership", membership}}}};
  };
  // No state key and an empty one are different things: nullopt leaves the field out, so the event
  // is no state event, while "" is a present value. The tombstone rows need "" to match and "x"
  // not to; the widget rows need a key to be there at all.
  const auto ofType = [](const std::string& type, json content,
                         std::optional<std::string> stateKey) {
    json event = {{"type", type}, {"sender", "@bob:localhost"}, {"content", std::move(content)}};
    if (stateKey) event["state_key"] = *stateKey;
    return event;
  };
  json notice = message("hello");
  notice["content"]["msgtype"] = "m.notice";

  struct Case {
    std::string name;
    json event;
    std::int64_t members;
    bool notify;
  };
  const std::vector<Case> cases = {
      // The master rule is disabled, so it does not silence everything.
      {"message in a group", message("hello"), 5, true},
      {"notice is suppressed", notice, 2, false},
      {"invite for me", member("invite", "@heavy:localhost"), 5, true},
      {"invite for another", member("invite", "@carol:localhost"), 5, false},
      {"join", member("join", "@bob:localhost"), 5, false},
      {"reaction", ofType("m.reaction", json::object(), std::nullopt), 2, false},
      {"encrypted one to one", ofType("m.room.encrypted", json::object(), std::nullopt), 2, true},
      {"encrypted group", ofType("m.room.encrypted", json::object(), std::nullopt), 9, true},
      {"call invite", ofType("m.call.invite", json::object(), std::nullopt), 5, true},
      {"tombstone", ofType("m.room.tombstone", json::object(), ""), 5, true},
      {"tombstone with a state key", ofType("m.room.tombstone", json::object(), "x"), 5, false},
      {"jitsi widget", ofType("im.vector.modular.widgets", {{"type", "jitsi"}}, "w"), 5, true},
      {"jitsi widget that is no state",
       ofType("im.vector.modular.widgets", {{"type", "jitsi"}}, std::nullopt), 5, false},
      {"topic matches no rule", ofType("m.room.topic", {{"topic", "t"}}, ""), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each row keeps one row's member count from reaching the next, while the
    // evaluator is compiled once and must carry nothing over between matches.
    FakeRoom room;
    room.members = c.members;
    EXPECT_EQ(evaluator.match(c.event, room).notify, c.notify);
  }
}

TEST(PushruleEvaluatorTest, ServerDefaultDisplayNameAndRoomMention) {
  const auto evaluator = evaluatorOf(defaultRules());
  FakeRoom room;
  room.displayName = "Heavy";
  std::vector<std::string> asked;
  // Keeps the question as well as giving the answer, so the test can check which user and which
  // key the evaluator passed on.
  room.permission = [&](std::string_view user, std::string_view key) {
    asked.push_back(std::string(user) + " " + std::string(key));
    return user == "@admin:localhost";
  };
  // Override rules go in order: the notice rule comes before the one on the
  // display name.
  json notice = message("hey heavy");
  notice["content"]["msgtype"] = "m.notice";
  EXPECT_FALSE(evaluator.match(notice, room).notify);

  // Reactions are silenced after the mention rules, so "@room" in a reaction's
  // body still notifies when the sender may notify the room.
  json reaction = {
      {"type", "m.reaction"}, {"sender", "@admin:localhost"}, {"content", {{"body", "@room"}}}};
  EXPECT_TRUE(evaluator.match(reaction, room).notify);
  // Exactly one entry also shows that the notice above never got as far as the permission check:
  // an earlier rule had already decided it.
  EXPECT_EQ(asked, std::vector<std::string>{"@admin:localhost room"});
  reaction["sender"] = "@bob:localhost";
  EXPECT_FALSE(evaluator.match(reaction, room).notify);
  // @bob may not notify the room, and "@room" from him fell through to the rule that silences
  // reactions. A display name needs no permission, so the same sender notifies with it, and before
  // the reaction rule is reached.
  reaction["content"]["body"] = "ping heavy";
  EXPECT_TRUE(evaluator.match(reaction, room).notify);
}

// The expected order is override, room, sender, content, underride, and the first enabled rule
// that matches decides alone. Rows on precedence give the competing rules opposite actions, so the
// notify flag tells which one decided.
TEST(PushruleEvaluatorTest, FirstMatchingRuleDecidesInKindOrder) {
  // The key content.body is matched by whole words rather than as a whole value, which is why the
  // pattern "hello" matches the body "hello world" used below.
  const auto onBody = [](const std::string& pattern, json actions) {
    return rule(
        "b",
        json::array({condition("event_match", {{"key", "content.body"}, {"pattern", pattern}})}),
        std::move(actions));
  };
  // Room and sender rules have no conditions: the rule id itself is what gets compared, with the
  // room's id or with the event's sender.
  const auto byId = [](const std::string& id, json actions, bool enabled = true) {
    return json{{"rule_id", id}, {"enabled", enabled}, {"actions", std::move(actions)}};
  };
  const json notify = json::array({"notify"});
  // An empty action list is still a decision. It gives the same false as no match at all, so only
  // a notifying rule further down can tell the two apart.
  const json silent = json::array();
  // Matches the test message whatever its body, so as an underride it notifies exactly when
  // nothing above it has decided.
  const json anyMessage = rule(
      "m",
      json::array({condition("event_match", {{"key", "type"}, {"pattern", "m.room.message"}})}));

  struct Case {
    std::string name;
    json rules;
    bool notify;
  };
  const std::vector<Case> cases = {
      {"empty rule set", json::object(), false},
      {"no kind matches",
       {{"underride",
         {rule("t", json::array(
                        {condition("event_match", {{"key", "type"}, {"pattern", "m.call.*"}})}))}}},
       false},
      {"override with [] stops before a notifying content rule",
       {{"override", {onBody("hello", silent)}}, {"content", {contentRule("hello")}}},
       false},
      {"override decides before the room rule",
       {{"override", {onBody("hello", notify)}}, {"room", {byId(kRoomId, silent)}}},
       true},
      {"room rule decides before sender, content and underride",
       {{"room", {byId(kRoomId, silent)}},
        {"sender", {byId("@bob:example.org", notify)}},
        {"content", {contentRule("hello")}},
        {"underride", {anyMessage}}},
       false},
      {"room rule of another room is passed over",
       {{"room", {byId("!other:example.org", silent)}}, {"underride", {anyMessage}}},
       true},
      {"sender rule decides before content",
       {{"sender", {byId("@bob:example.org", silent)}}, {"content", {contentRule("hello")}}},
       false},
      {"content decides before underride",
       {{"content", {with(byId("c", silent), {{"pattern", "hello"}})}},
        {"underride", {anyMessage}}},
       false},
      {"disabled rules are skipped everywhere",
       {{"override", {with(onBody("hello", silent), {{"enabled", false}})}},
        {"room", {byId(kRoomId, silent, false)}},
        {"sender", {byId("@bob:example.org", silent, false)}},
        {"underride", {anyMessage}}},
       true},
      {"a later room rule with the same id replaces the earlier",
       {{"room", {byId(kRoomId, notify), byId(kRoomId, silent)}}, {"underride", {anyMessage}}},
       false},
      {"override rules in order",
       {{"override", {onBody("hel*", silent), onBody("hello", notify)}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoom room;
    // The message comes from @bob:example.org in kRoomId, which the ids in the rows are chosen to
    // hit or miss. In the last row both "hel*" and "hello" match the body, so false shows that the
    // silent rule, listed first, was taken.
    EXPECT_EQ(evaluatorOf(c.rules).match(message("hello world"), room).notify, c.notify);
  }
}

// A match must not touch a word character on either side: "alice" is not found in "malice" because
// of the "m", but is found before "!" or after a line break. "*" stands for a run of characters
// and "?" for exactly one, so "ali?e" needs something between the "i" and the "e".
TEST(PushruleEvaluatorTest, ContentPatternsStandAsWholeWords) {
  struct Case {
    std::string pattern;
    std::string body;
    bool notify;
  };
  // The last body is written as two literals because a hex escape takes every hex digit after it:
  // joined, "\xbc" would swallow the "b" and "e" of "ber".
  const std::vector<Case> cases = {
      {"alice", "hi alice!", true},
      {"alice", "ALICE", true},
      {"alice", "malice", false},
      {"alice", "alice_b", false},  // "_" is a word character
      {"alice", "alice.", true},
      {"alice", "line\nalice", true},
      {"ali*", "Alison", true},
      {"ali?e", "alice", true},
      {"ali?e", "alie", false},
      {"a.c", "abc", false},  // regex characters are literal
      {"a+b (c)", "x a+b (c) y", true},
      {"[x]", "x", false},
      {"\\d", "1", false},
      {"\xc3\xa9mile", "\xc3\x89MILE", true},  // case folds beyond ASCII
      {"ber",
       "\xc3\xbc"
       "ber",
       true},  // a non-ASCII letter is no word character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.body);
    FakeRoom room;
    EXPECT_EQ(
        evaluatorOf({{"content", {contentRule(c.pattern)}}}).match(message(c.body), room).notify,
        c.notify);
  }
}

// On fields other than the body the pattern has to cover the complete value, so "m.room" does not
// match "m.room.message". Only strings can match: even "*" fails on a map or a missing key.
TEST(PushruleEvaluatorTest, EventMatchOnOtherFieldsMatchesTheWholeValue) {
  json relation = message("x");
  // This key contains a dot itself, so splitting the path at every dot would not find it. Lookup
  // has to reach rel_type both with the dot escaped and with it left plain.
  relation["content"]["m.relates_to"] = {{"rel_type", "m.thread"}, {"event_id", "$root"}};
  relation["content"]["count"] = 3;
  relation["content"]["flag"] = true;
  json other = relation;
  // The event now names another room than FakeRoom does. The row using it expects kRoomId to
  // match, so the value must come from the room and not from the event.
  other["room_id"] = "!elsewhere:example.org";

  struct Case {
    std::string name;
    std::string key;
    std::string pattern;
    json event;
    bool notify;
  };
  const std::vector<Case> cases = {
      {"glob on the type", "type", "m.room.*", relation, true},
      {"a letter in front", "type", "m.room.*", with(relation, {{"type", "xm.room.message"}}),
       false},
      {"the whole value", "type", "m.room", relation, false},
      {"case ignored", "type", "M.ROOM.MESSAGE", relation, true},
      {"dotted key", "content.m.relates_to.rel_type", "m.thread", relation, true},
      {"escaped dot", "content.m\\.relates_to.rel_type", "m.thread", relation, true},
      {"a number never matches", "content.count", "3", relation, false},
      {"nor a boolean", "content.flag", "true", relation, false},
      {"nor a map", "content.m.relates_to", "*", relation, false},
      {"nor a missing key", "state_key", "*", relation, false},
      {"the room id is the room's", "room_id", kRoomId, other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoom room;
    const auto evaluator = evaluatorOf(
        overrideWith(condition("event_match", {{"key", c.key}, {"pattern", c.pattern}})));
    EXPECT_EQ(evaluator.match(c.event, room).notify, c.notify);
  }
}

// Tries the operators at their boundary: ">=10" holds for 10 and 11 but not for 9. A bare number
// means equality, so "3" acts like "==3".
TEST(PushruleEvaluatorTest, MemberCountOperators) {
  struct Case {
    std::string is;
    std::vector<std::int64_t> matching;
    std::vector<std::int64_t> notMatching;
  };
  const std::vector<Case> cases = {
      {"<2", {0, 1}, {2, 3}}, {"<=2", {0, 2}, {3}}, {">=10", {10, 11}, {9}},
      {">2", {3}, {2}},       {"==3", {3}, {2, 4}}, {"3", {3}, {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is);
    const auto evaluator =
        evaluatorOf(overrideWith(condition("room_member_count", {{"is", c.is}})));
    // One room and one compiled rule serve all counts of a row, so the count has to be read at
    // each match and not kept from the first.
    FakeRoom room;
    for (const auto count : c.matching) {
      room.members = count;
      EXPECT_TRUE(evaluator.match(message("x"), room).notify) << count;
    }
    for (const auto count : c.notMatching) {
      room.members = count;
      EXPECT_FALSE(evaluator.match(message("x"), room).notify) << count;
    }
  }
}

// Values are compared by type and exactly, unlike event_match: "X" is not "x", and the text "1" is
// not the integer 1.
TEST(PushruleEvaluatorTest, EventPropertyConditions) {
  json event = message("x");
  event["content"]["n"] = 1;
  // The key is present with a null value. Lookup must tell this from an absent key, because null
  // equals the first and not the second.
  event["content"]["gone"] = nullptr;
  event["content"]["yes"] = true;
  // Becomes a JSON list: nlohmann builds an object from braces only if every element is itself a
  // pair that starts with a string.
  event["content"]["list"] = {"a", 2};

  struct Case {
    std::string name;
    std::string kind;
    std::string key;
    json value;
    bool notify;
  };
  const std::vector<Case> cases = {
      {"equal text", "event_property_is", "content.body", "x", true},
      {"text is compared exactly", "event_property_is", "content.body", "X", false},
      {"equal integer", "event_property_is", "content.n", 1, true},
      {"integer is no text", "event_property_is", "content.n", "1", false},
      {"boolean", "event_property_is", "content.yes", true, true},
      {"null equals a present null", "event_property_is", "content.gone", nullptr, true},
      {"null never equals a missing key", "event_property_is", "content.missing", nullptr, false},
      {"list contains text", "event_property_contains", "content.list", "a", true},
      {"list contains integer", "event_property_contains", "content.list", 2, true},
      {"list lacks the value", "event_property_contains", "content.list", "b", false},
      {"contains needs a list", "event_property_contains", "content.body", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoom room;
    const auto evaluator =
        evaluatorOf(overrideWith(condition(c.kind, {{"key", c.key}, {"value", c.value}})));
    EXPECT_EQ(evaluator.match(event, room).notify, c.notify);
  }
}

// A rule with a bad condition is dropped alone, with one debug event, and the rest of the set goes
// on working. The exception texts are compared in full, so changing one in the evaluator means
// changing its row here.
TEST(PushruleEvaluatorTest, RulesThatDoNotCompileAreLeftOut) {
  struct Case {
    std::string name;
    json rule;
    std::string error;
  };
  const auto one = [](json cond) { return rule("bad", json::array({std::move(cond)})); };
  const std::vector<Case> cases = {
      {"unknown kind", one(condition("org.example.new")),
       "Unknown push condition: org.example.new"},
      {"match without key", one(condition("event_match", {{"pattern", "x"}})),
       "No field to match pattern on!"},
      {"match without pattern", one(condition("event_match", {{"key", "type"}})),
       "PushCondition is missing pattern"},
      {"property without key", one(condition("event_property_is", {{"value", 1}})),
       "No field to check event property on!"},
      {"float value", one(condition("event_property_is", {{"key", "content.n"}, {"value", 1.5}})),
       "PushCondition value is not a string, int, bool or null"},
      {"list value",
       one(condition("event_property_contains",
                     {{"key", "content.n"}, {"value", json::array({1})}})),
       "PushCondition value is not a string, int, bool or null"},
      {"map value",
       one(condition("event_property_is", {{"key", "content.n"}, {"value", json::object()}})),
       "PushCondition value is not a string, int, bool or null"},
      {"member count without is", one(condition("room_member_count")),
       "Member condition has no condition set: null"},
      {"member count no number", one(condition("room_member_count", {{"is", ">x"}})),
       "Invalid member count: x"},
      {"member count empty", one(condition("room_member_count", {{"is", ""}})),
       "Invalid member count: "},
      {"member count trailing text", one(condition("room_member_count", {{"is", "2 rooms"}})),
       "Invalid member count: 2 rooms"},
  };
  // The bad rule would match anything and is listed first; the good one after it must decide.
  const json good = rule("good", json::array(), json::array());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row and before the evaluator, so the count of one event below covers
    // this row's rules only.
    LogCapture logs;
    const auto evaluator =
        evaluatorOf({{"override", {c.rule, good}}, {"underride", {rule("u", json::array())}}});
    FakeRoom room;
    // Only the silent "good" rule can give false. If the bad rule were kept without its condition
    // it would notify, and if "good" were lost with it, the underride rule would.
    EXPECT_FALSE(evaluator.match(message("x"), room).notify);
    const auto events = logs.events();
    // Stops the test here when nothing was logged, since the lines below read the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::debug);
    EXPECT_TRUE(events[0].title.starts_with("Error parsing push rule {")) << events[0].title;
    EXPECT_EQ(events[0].exception, c.error);
  }

  LogCapture logs;
  json missingPattern = contentRule("x");
  // A content rule has nothing to match without its pattern, so it is left out with one debug
  // event, and the "hello" rule after it still notifies.
  missingPattern.erase("pattern");
  const auto evaluator = evaluatorOf({{"content", {missingPattern, contentRule("hello")}}});
  FakeRoom room;
  EXPECT_TRUE(evaluator.match(message("hello"), room).notify);
  EXPECT_EQ(logs.titles(Level::debug).size(), 1u);
}

// The name comes from the room at match time, so one evaluator serves all rows and must not go on
// using a pattern built for an earlier name. Names are literal text: "a.b" does not match "axb".
// "Al (she/her)" ends in a character that is no word character, so a plain "\b" after it would
// fail before the "!".
TEST(PushruleEvaluatorTest, DisplayNameCondition) {
  const auto evaluator = evaluatorOf(overrideWith(condition("contains_display_name")));
  struct Case {
    std::optional<std::string> displayName;
    std::string body;
    bool notify;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "hi alice", false},
      {"", "hi alice", false},  // an empty name is in every body
      {"Alice", "hi alice", true},
      {"Alice", "malice", false},
      {"Al (she/her)", "ping al (she/her)!", true},
      {"a.b", "axb", false},
      {"Alice", "hi bob", false},
      {"Bob", "hi bob", true},  // another name after the first: no stale pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayName.value_or("(none)") + " / " + c.body);
    FakeRoom room;
    room.displayName = c.displayName;
    EXPECT_EQ(evaluator.match(message(c.body), room).notify, c.notify);
  }
  FakeRoom room;
  room.displayName = "Alice";
  // The name is set, so the missing body is the only reason left for not matching, and it must not
  // throw.
  json noBody = message("x");
  noBody["content"].erase("body");
  EXPECT_FALSE(evaluator.match(noBody, room).notify);
}

// The condition's own key, "room", is handed to the room together with the event's sender, and the
// room's answer decides the match.
TEST(PushruleEvaluatorTest, SenderNotificationPermission) {
  const auto evaluator =
      evaluatorOf(overrideWith(condition("sender_notification_permission", {{"key", "room"}})));
  FakeRoom room;
  std::vector<std::string> asked;
  room.permission = [&](std::string_view user, std::string_view key) {
    asked.push_back(std::string(user) + "/" + std::string(key));
    return user == "@mod:example.org";
  };
  EXPECT_TRUE(evaluator.match(message("x", "@mod:example.org"), room).notify);
  EXPECT_FALSE(evaluator.match(message("x", "@bob:example.org"), room).notify);
  EXPECT_EQ(asked, (std::vector<std::string>{"@mod:example.org/room", "@bob:example.org/room"}));
  json noSender = message("x");
  // The questions were compared before this point, so the test fixes only the result for a missing
  // sender, not whether the room is asked.
  noSender.erase("sender");
  EXPECT_FALSE(evaluator.match(noSender, room).notify);
}

TEST(PushruleEvaluatorTest, LongBodiesEndWithinTheMatchLimit) {
  constexpr std::size_t kBody = 64 * 1024;
  // A keyword at the very end of a long body is still found.
  std::string words;
  while (words.size() < kBody - 10) words += "lorem ipsum ";
  // The text is now 5461 copies of 12 bytes, so the keyword appended below starts at byte 65532.
  FakeRoom room;
  EXPECT_TRUE(evaluatorOf({{"content", {contentRule("alice")}}})
                  .match(message(words + "alice"), room)
                  .notify);
  // The star has to span almost the whole body here, from the first "lorem" to the end, and still
  // stay within the limit.
  EXPECT_TRUE(evaluatorOf({{"content", {contentRule("lorem*alice")}}})
                  .match(message(words + "alice"), room)
                  .notify);

  // Every split of the text between the stars is tried before the pattern
  // fails: without a limit this runs for ages.
  std::string body;
  while (body.size() < kBody - 2) body += "a ";
  // Makes the patterns below nearly succeed: they find the "q", but the "z" after it is a word
  // character, so the whole-word rule refuses the match and the engine goes back to try other
  // splits.
  body += "qz";
  // Starts after the matches that succeed, so the two events counted below belong to the two
  // failing patterns.
  LogCapture logs;
  EXPECT_FALSE(
      evaluatorOf({{"content", {contentRule("a*a*a*q")}}}).match(message(body), room).notify);
  // A single star is costly too: each of the 32767 "a"s is a possible start, and each start scans
  // the rest of the body.
  EXPECT_FALSE(evaluatorOf({{"content", {contentRule("a*q")}}}).match(message(body), room).notify);
  const auto titles = logs.titles(Level::debug);
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_NE(titles[0].find("match limit reached"), std::string::npos) << titles[0];
}

// The byte 0xff occurs in no UTF-8 text. The JSON value holds it unchecked, and the match must
// come out false instead of throwing. Dumping such an event would throw, so keep it out of trace
// messages.
TEST(PushruleEvaluatorTest, TextThatIsNoUtf8NeverMatches) {
  FakeRoom room;
  EXPECT_FALSE(
      evaluatorOf({{"content", {contentRule("a*")}}}).match(message("a\xff"), room).notify);
}

// Reads the list in order and lets the later of "notify" and "dont_notify" stand. Other entries,
// such as tweaks or "coalesce", do not change the flag, and a list with neither word means no
// notification.
TEST(PushruleEvaluatorTest, ActionsLastNotifyOrDontNotifyWins) {
  struct Case {
    json actions;
    bool notify;
  };
  const std::vector<Case> cases = {
      {json::array(), false},
      {json::array({"notify"}), true},
      {json::array({"dont_notify"}), false},
      {{"notify", "dont_notify"}, false},
      {{"dont_notify", "notify", {{"set_tweak", "highlight"}, {"value", true}}}, true},
      {{"coalesce", {{"set_tweak", "sound"}, {"value", "default"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions.dump());
    EXPECT_EQ(EvaluatedPushRuleAction::fromActions(c.actions.get<std::vector<json>>()).notify,
              c.notify);
  }
}

// A rule with nothing but an id makes the entire set read as empty, with a verbose event. A rule
// with a bad condition, by contrast, still parses and is dropped alone when it is compiled.
TEST(PushruleEvaluatorTest, MalformedRuleSetReadsAsNoRules) {
  LogCapture logs;
  const auto set = TryGetPushRule::tryFromJson({{"override", {{{"rule_id", "x"}}}}});
  EXPECT_EQ(set, PushRuleSet{});
  EXPECT_EQ(logs.titles(Level::verbose), std::vector<std::string>{"Malformed PushRuleSet"});
  // Guards against the opposite mistake: if the default file were refused, its set would be empty
  // and the rows above that expect no notification would prove nothing.
  EXPECT_EQ(TryGetPushRule::tryFromJson(defaultRules()).override->size(), 8u);
}

}  // namespace
}  // namespace matrix
