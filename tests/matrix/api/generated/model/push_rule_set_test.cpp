/*
 * Tests reading, writing and matching the names of push rules, their conditions and the rule sets
 * that group them by kind. Tables of JSON texts are sent through a read and a write, and the
 * result shows which keys are dropped, filled in or reordered. Further tests look at single
 * fields, feed in malformed sets that must fail as a whole, and run a complete default set from a
 * data file. The last test covers the enums for rule kinds and condition kinds, which turn unknown
 * texts into an empty optional.
 */
#include "matrix/api/generated/model/push_rule_set.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::ordered_json;

// Reads `input` as a record of type R and writes it back as compact text.
template <class R>
std::string roundTrip(const std::string& input) {
  // Parsing into ordered_json keeps the input's key order, so a sorted result can only come from
  // the reading and writing code, not from the container.
  return record::write(record::read<R>(ordered_json::parse(input))).dump();
}

TEST(PushRuleSetTest, RecordsWriteBackWhatTheyRead) {
  struct Case {
    std::string name;
    std::string input;
    std::string written;  // same as input when empty
  };
  // An absent list and an empty one are different states and both survive the round trip, while
  // null counts as absent. A rule without default gains "default":false when written, so such
  // input does not come back unchanged.
  const std::vector<Case> sets = {
      {"empty set", "{}", ""},
      {"absent lists stay absent, empty ones stay empty", R"({"content":[]})", ""},
      {"null list reads as absent", R"({"content":null,"room":[]})", R"({"room":[]})"},
      {"kinds written in their order", R"({"underride":[],"sender":[],"room":[],"override":[],"content":[]})",
       R"({"content":[],"override":[],"room":[],"sender":[],"underride":[]})"},
      {"user rules of older servers lack default: read and written as false",
       R"({"override":[{"actions":[],"default":true,"enabled":true,"rule_id":".m.rule.master"}],)"
       R"("room":[{"actions":["dont_notify"],"enabled":true,"rule_id":"!muted:x"}]})",
       R"({"override":[{"actions":[],"default":true,"enabled":true,"rule_id":".m.rule.master"}],)"
       R"("room":[{"actions":["dont_notify"],"default":false,"enabled":true,"rule_id":"!muted:x"}]})"},
      {"a null default reads as false", R"({"sender":[{"actions":[],"default":null,"enabled":false,"rule_id":"@a:x"}]})",
       R"({"sender":[{"actions":[],"default":false,"enabled":false,"rule_id":"@a:x"}]})"},
  };
  // The keys of a rule have a fixed output order whatever the input order was. Actions are carried
  // as raw JSON, so unknown objects, the number 7 and even null keep their place in the list.
  const std::vector<Case> rules = {
      {"content rule: pattern after enabled, before rule_id",
       R"({"rule_id":"coffee","pattern":"coffee*","enabled":true,"default":false,"actions":["notify"]})",
       R"({"actions":["notify"],"default":false,"enabled":true,"pattern":"coffee*","rule_id":"coffee"})"},
      {"no conditions key written when there was none",
       R"({"actions":[],"default":false,"enabled":false,"rule_id":"!r:x"})", ""},
      {"empty conditions stay", R"({"actions":[],"conditions":[],"default":true,"enabled":true,"rule_id":".m.rule.master"})", ""},
      {"null optionals read as absent",
       R"({"actions":["dont_notify"],"conditions":null,"default":false,"enabled":true,"pattern":null,"rule_id":"r"})",
       R"({"actions":["dont_notify"],"default":false,"enabled":true,"rule_id":"r"})"},
      {"actions the client does not know are held unchanged, in order",
       R"({"actions":["notify",{"set_tweak":"sound","value":"default"},{"set_tweak":"highlight"},"org.example.beep",)"
       R"({"org.example.action":{"a":"x","b":[1,2.5,null]}},7,null],"default":false,"enabled":true,"rule_id":"r"})",
       ""},
  };
  // Here value differs from the other optional keys: a null value is kept and written as null,
  // while a null is, key or pattern is dropped. The kind is held as text, so an unknown one passes
  // through.
  const std::vector<Case> conditions = {
      {"only kind", R"({"kind":"contains_display_name"})", ""},
      {"all keys in their order", R"({"value":"v","pattern":"p","kind":"event_match","key":"k","is":">=2"})",
       R"({"is":">=2","key":"k","kind":"event_match","pattern":"p","value":"v"})"},
      {"value false stays a boolean", R"({"key":"content.m\\.silent","kind":"event_property_is","value":false})", ""},
      {"any JSON value", R"({"key":"content.tags","kind":"event_property_contains","value":{"n":[1,"two"]}})", ""},
      {"a null value is a value", R"({"key":"content.x","kind":"event_property_is","value":null})", ""},
      {"a kind the client does not know", R"({"key":"k","kind":"org.example.future_kind","pattern":"*"})", ""},
      {"null optional texts read as absent", R"({"is":null,"key":null,"kind":"event_match","pattern":null})",
       R"({"kind":"event_match"})"},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.name);
    // An empty written text stands for an unchanged round trip, so the input itself is the
    // expected result.
    EXPECT_EQ(roundTrip<PushRuleSet>(c.input), c.written.empty() ? c.input : c.written);
  }
  for (const auto& c : rules) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip<PushRule>(c.input), c.written.empty() ? c.input : c.written);
  }
  for (const auto& c : conditions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip<PushCondition>(c.input), c.written.empty() ? c.input : c.written);
  }
}

TEST(PushRuleSetTest, FieldsReadFromTheirKeys) {
  // Uses plain json where the round trips use ordered_json; the records can be read from both.
  const auto rule = record::read<PushRule>(nlohmann::json::parse(R"({
    "rule_id": "!room:example.org", "default": false, "enabled": true,
    "actions": ["notify", {"set_tweak": "highlight", "value": false}],
    "conditions": [{"kind": "room_member_count", "is": "2"}, {"kind": "event_match", "key": "room_id", "pattern": "!room:example.org"}]
  })"));
  EXPECT_EQ(rule.ruleId, "!room:example.org");
  EXPECT_FALSE(rule.isDefault);
  EXPECT_TRUE(rule.enabled);
  // The tweak's false value must stay a boolean inside the raw action.
  EXPECT_EQ(rule.actions, (std::vector<nlohmann::json>{"notify", {{"set_tweak", "highlight"}, {"value", false}}}));
  // These two checks end the test early, because the lines after them dereference the optional and
  // index into the list.
  ASSERT_TRUE(rule.conditions.has_value());
  ASSERT_EQ(rule.conditions->size(), 2u);
  EXPECT_EQ((*rule.conditions)[0].kind, "room_member_count");
  // The member count condition is text, also when it is a bare number.
  EXPECT_EQ((*rule.conditions)[0].is, "2");
  EXPECT_EQ((*rule.conditions)[1].key, "room_id");
  EXPECT_EQ((*rule.conditions)[1].pattern, "!room:example.org");
  EXPECT_FALSE((*rule.conditions)[1].value.has_value());
  EXPECT_FALSE(rule.pattern.has_value());

  // Builds a set around the rule's own written text, so the rule passes through write and read
  // once more before it is compared.
  const auto set = record::read<PushRuleSet>(nlohmann::json::parse(R"({"room": [], "override": [)" +
                                                             record::write(rule).dump() + "]}"));
  // content was not in the input and must stay unset, whereas room was given as [] and must be set
  // but empty. Comparing an unset optional with an empty vector would fail.
  EXPECT_FALSE(set.content.has_value());
  EXPECT_EQ(set.room, std::vector<PushRule>{});
  EXPECT_EQ(set.override, std::vector<PushRule>{rule});
}

TEST(PushRuleSetTest, MalformedInputFailsTheWholeRead) {
  // A complete rule that reads without error; placed next to a broken one it shows that good
  // neighbours do not rescue the set.
  const std::string good = R"({"actions":[],"default":false,"enabled":true,"rule_id":"r"})";
  struct Case {
    std::string name;
    std::string set;
  };
  // The faults sit at different depths, from the set itself down to a condition inside a rule, and
  // must surface as the same exception from the outermost read. A missing default is allowed
  // elsewhere, but a default of 0 is still a type error, and so is a null enabled.
  const std::vector<Case> cases = {
      {"set is not an object", "[]"},
      {"kind list is an object", R"({"override":{}})"},
      {"rule is not an object", R"({"override":["r"]})"},
      {"one bad rule among good ones", R"({"content":[)" + good + R"(],"underride":[)" + good + R"(,{"rule_id":"x"}]})"},
      {"actions missing", R"({"room":[{"default":false,"enabled":true,"rule_id":"r"}]})"},
      {"actions not a list", R"({"room":[{"actions":"notify","default":false,"enabled":true,"rule_id":"r"}]})"},
      {"default as a number", R"({"room":[{"actions":[],"default":0,"enabled":true,"rule_id":"r"}]})"},
      {"enabled as text", R"({"room":[{"actions":[],"default":false,"enabled":"true","rule_id":"r"}]})"},
      {"enabled null", R"({"room":[{"actions":[],"default":false,"enabled":null,"rule_id":"r"}]})"},
      {"rule_id as a number", R"({"room":[{"actions":[],"default":false,"enabled":true,"rule_id":1}]})"},
      {"rule_id missing", R"({"room":[{"actions":[],"default":false,"enabled":true}]})"},
      {"pattern as a number", R"({"content":[{"actions":[],"default":false,"enabled":true,"pattern":5,"rule_id":"r"}]})"},
      {"conditions not a list", R"({"override":[{"actions":[],"conditions":{},"default":false,"enabled":true,"rule_id":"r"}]})"},
      {"condition without kind", R"({"override":[{"actions":[],"conditions":[{"key":"type"}],"default":false,"enabled":true,"rule_id":"r"}]})"},
      {"condition kind as a number", R"({"override":[{"actions":[],"conditions":[{"kind":1}],"default":false,"enabled":true,"rule_id":"r"}]})"},
      {"member count as a number is not converted",
       R"({"override":[{"actions":[],"conditions":[{"kind":"room_member_count","is":2}],"default":false,"enabled":true,"rule_id":"r"}]})"},
      {"condition is not an object", R"({"override":[{"actions":[],"conditions":["event_match"],"default":false,"enabled":true,"rule_id":"r"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing must succeed for the case to mean anything: the texts are valid JSON with the wrong
    // shape, so the TypeError comes from the record read.
    EXPECT_THROW(record::read<PushRuleSet>(nlohmann::json::parse(c.set)), TypeError);
  }
}

// The "m.push_rules" account data of a real server: its default rule set.
TEST(PushRuleSetTest, AServersDefaultRuleSetReadsAndWritesBackUnchanged) {
  std::ifstream file(tandrel::testing::testDataPath("default_push_rules.json"));
  // Stops here when the data file cannot be opened; otherwise the parser would report a confusing
  // error on empty text.
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const auto event = nlohmann::json::parse(text.str());
  ASSERT_EQ(event.at("type"), "m.push_rules");
  // Refers into event, which therefore has to stay alive for the comparisons below.
  const auto& global = event.at("content").at("global");

  const auto set = record::read<PushRuleSet>(global);
  // Compared as json, so only content counts: a key that was lost, added or changed would show, a
  // different key order would not.
  EXPECT_EQ(nlohmann::json(record::write(set)), global);
  // Also with the server's own key order as the input.
  const auto ordered = ordered_json::parse(text.str()).at("content").at("global");
  EXPECT_EQ(record::read<PushRuleSet>(ordered), set);

  // All five lists must be set before they are dereferenced below, so a missing one ends the test
  // instead of reading an empty optional.
  ASSERT_TRUE(set.override && set.underride && set.content && set.room && set.sender);
  EXPECT_TRUE(set.content->empty() && set.room->empty() && set.sender->empty());
  std::vector<std::string> overrideIds;
  for (const auto& rule : *set.override) overrideIds.push_back(rule.ruleId);
  // The vector comparison also fixes the order of the rules, not just which ones are there.
  EXPECT_EQ(overrideIds, (std::vector<std::string>{".m.rule.master", ".m.rule.suppress_notices",
                                                   ".m.rule.invite_for_me", ".m.rule.member_event",
                                                   ".m.rule.contains_display_name", ".m.rule.roomnotif",
                                                   ".m.rule.tombstone", ".m.rule.reaction"}));
  EXPECT_EQ(set.underride->size(), 6u);
  const auto& master = set.override->front();
  EXPECT_TRUE(master.isDefault);
  EXPECT_FALSE(master.enabled);
  // The master rule has a conditions list that is empty. An absent list would not equal an empty
  // vector, so this also shows that the two are kept apart.
  EXPECT_EQ(master.conditions, std::vector<PushCondition>{});
  // A highlight tweak without "value" keeps its shape.
  EXPECT_EQ((*set.override)[4].actions.back(), (nlohmann::json{{"set_tweak", "highlight"}}));
  // Every condition kind of a default set is one the client knows.
  for (const auto* rules : {&*set.override, &*set.underride}) {
    for (const auto& rule : *rules) {
      // A rule without conditions contributes an empty list and is skipped. value_or returns a
      // copy, which lives as long as the loop.
      for (const auto& condition : rule.conditions.value_or(std::vector<PushCondition>{})) {
        // Kinds are stored as text and unknown ones are accepted on reading, so this is where an
        // unrecognised kind in the data would be noticed; its text is added to the failure
        // message.
        EXPECT_TRUE(fromWire<PushRuleConditions>(condition.kind).has_value()) << condition.kind;
      }
    }
  }
}

TEST(PushRuleKindTest, WireTextsAndNames) {
  struct KindCase {
    PushRuleKind kind;
    std::string wire;
  };
  // For these kinds the wire text and the enumerator's name are the same, so one string serves the
  // checks in both directions and the printed form, as in "PushRuleKind.room".
  for (const auto& c : std::vector<KindCase>{{PushRuleKind::content, "content"},
                                             {PushRuleKind::override, "override"},
                                             {PushRuleKind::room, "room"},
                                             {PushRuleKind::sender, "sender"},
                                             {PushRuleKind::underride, "underride"}}) {
    EXPECT_EQ(wire(c.kind), c.wire);
    EXPECT_EQ(fromWire<PushRuleKind>(c.wire), c.kind);
    EXPECT_EQ(toString(c.kind), "PushRuleKind." + c.wire);
  }
  // A capital letter is enough to miss: lookup is exact.
  EXPECT_FALSE(fromWire<PushRuleKind>("Room").has_value());

  // An unset kind means that the text must not be recognised.
  struct ConditionCase {
    std::string text;
    std::optional<PushRuleConditions> kind;
  };
  // Besides unknown names, the table tries upper case, a trailing space and an empty text, so no
  // trimming or case folding may creep into the lookup.
  const std::vector<ConditionCase> conditions = {
      {"event_match", PushRuleConditions::eventMatch},
      {"event_property_is", PushRuleConditions::eventPropertyIs},
      {"event_property_contains", PushRuleConditions::eventPropertyContains},
      {"contains_display_name", PushRuleConditions::containsDisplayName},
      {"room_member_count", PushRuleConditions::roomMemberCount},
      {"sender_notification_permission", PushRuleConditions::senderNotificationPermission},
      {"EVENT_PROPERTY_CONTAINS", std::nullopt},
      {"event_match ", std::nullopt},
      {"org.example.future_kind", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : conditions) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fromWire<PushRuleConditions>(c.text), c.kind);
    // Only known kinds can be turned back into text; for the others there is no value to
    // dereference.
    if (c.kind) {
      EXPECT_EQ(wire(*c.kind), c.text);
    }
  }
  // Here the printed name and the wire text differ: the former uses the enumerator's camel case,
  // the latter underscores.
  EXPECT_EQ(toString(PushRuleConditions::senderNotificationPermission),
            "PushRuleConditions.senderNotificationPermission");
}

}  // namespace
}  // namespace matrix
