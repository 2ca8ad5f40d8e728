/*
 * Turns push conditions, rules and rule sets into JSON and back. Reading goes through one template
 * per record, which both fromJson overloads instantiate, so sorted and ordered input take the same
 * steps; readSet passes readRule to its list reads and readRule passes readCondition. Writing
 * nests the same way through toJson. As ordered_json keeps insertion order, the order of the
 * assignments is the order of the keys in the output.
 */
#include "matrix/api/generated/model/push_rule_set.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

template <BasicJson J>
PushCondition readCondition(const J& json) {
  const BasicRecordReader<J> read(json, "PushCondition");
  PushCondition condition;
  condition.is = read.template optional<std::string>("is");
  condition.key = read.template optional<std::string>("key");
  condition.kind = read.template required<std::string>("kind");
  condition.pattern = read.template optional<std::string>("pattern");
  // Looked up directly so that a JSON null is kept: {"value": null} gives an engaged optional
  // holding null, and only a missing key leaves it empty. The parentheses convert the value, where
  // braces could wrap it in an array.
  if (auto it = json.find("value"); it != json.end()) condition.value = nlohmann::json(*it);
  return condition;
}

template <BasicJson J>
PushRule readRule(const J& json) {
  const BasicRecordReader<J> read(json, "PushRule");
  PushRule rule;
  // Actions stay raw JSON, be they strings or objects. Ordered input is converted to
  // nlohmann::json, which sorts object keys.
  rule.actions = read.requiredListOf("actions", [](const J& action) { return nlohmann::json(action); });
  rule.conditions = read.optionalListOf("conditions", readCondition<J>);
  rule.isDefault = read.template required<bool>("default");
  rule.enabled = read.template required<bool>("enabled");
  rule.pattern = read.template optional<std::string>("pattern");
  rule.ruleId = read.template required<std::string>("rule_id");
  return rule;
}

template <BasicJson J>
PushRuleSet readSet(const J& json) {
  const BasicRecordReader<J> read(json, "PushRuleSet");
  PushRuleSet set;
  set.content = read.optionalListOf("content", readRule<J>);
  set.override = read.optionalListOf("override", readRule<J>);
  set.room = read.optionalListOf("room", readRule<J>);
  set.sender = read.optionalListOf("sender", readRule<J>);
  set.underride = read.optionalListOf("underride", readRule<J>);
  return set;
}

void writeRules(nlohmann::ordered_json& set, const char* key,
                const std::optional<std::vector<PushRule>>& rules) {
  // Must come before set[key], since operator[] would already create the key with a null value.
  if (!rules) return;
  auto& list = set[key] = nlohmann::ordered_json::array();
  for (const auto& rule : *rules) list.push_back(rule.toJson());
}

}  // namespace

PushCondition PushCondition::fromJson(const nlohmann::json& json) { return readCondition(json); }
PushCondition PushCondition::fromJson(const nlohmann::ordered_json& json) { return readCondition(json); }

nlohmann::ordered_json PushCondition::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (is) json["is"] = *is;
  if (key) json["key"] = *key;
  json["kind"] = kind;
  if (pattern) json["pattern"] = *pattern;
  // Tests the optional and not the JSON in it, so a held null is written as "value": null.
  if (value) json["value"] = nlohmann::ordered_json(*value);
  return json;
}

PushRule PushRule::fromJson(const nlohmann::json& json) { return readRule(json); }
PushRule PushRule::fromJson(const nlohmann::ordered_json& json) { return readRule(json); }

nlohmann::ordered_json PushRule::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The list must be filled before the next key is added: ordered_json stores its members in a
  // vector, which may reallocate and leave this reference dangling.
  auto& list = json["actions"] = nlohmann::ordered_json::array();
  for (const auto& action : actions) list.push_back(nlohmann::ordered_json(action));
  if (conditions) {
    auto& written = json["conditions"] = nlohmann::ordered_json::array();
    for (const auto& condition : *conditions) written.push_back(condition.toJson());
  }
  json["default"] = isDefault;
  json["enabled"] = enabled;
  if (pattern) json["pattern"] = *pattern;
  json["rule_id"] = ruleId;
  return json;
}

PushRuleSet PushRuleSet::fromJson(const nlohmann::json& json) { return readSet(json); }
PushRuleSet PushRuleSet::fromJson(const nlohmann::ordered_json& json) { return readSet(json); }

nlohmann::ordered_json PushRuleSet::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  writeRules(json, "content", content);
  writeRules(json, "override", override);
  writeRules(json, "room", room);
  writeRules(json, "sender", sender);
  writeRules(json, "underride", underride);
  return json;
}

}  // namespace matrix
