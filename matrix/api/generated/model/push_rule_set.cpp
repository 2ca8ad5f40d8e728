#include "matrix/api/generated/model/push_rule_set.hpp"

#include "matrix/api/generated/model/push_record_reads.hpp"

namespace matrix {
namespace {

using namespace push_record_reads;

template <BasicJson J>
PushCondition readCondition(const J& json) {
  constexpr std::string_view record = "PushCondition";
  const J& o = object(json, record);
  PushCondition condition;
  condition.is = optionalString(o, record, "is");
  condition.key = optionalString(o, record, "key");
  condition.kind = requiredString(o, record, "kind");
  condition.pattern = optionalString(o, record, "pattern");
  if (auto it = o.find("value"); it != o.end()) condition.value = nlohmann::json(*it);
  return condition;
}

template <BasicJson J>
PushRule readRule(const J& json) {
  constexpr std::string_view record = "PushRule";
  const J& o = object(json, record);
  PushRule rule;
  for (const auto& action : requiredList(o, record, "actions")) {
    rule.actions.emplace_back(action);
  }
  if (const J* conditions = optionalList(o, record, "conditions")) {
    rule.conditions.emplace();
    for (const auto& entry : *conditions) rule.conditions->push_back(readCondition(entry));
  }
  rule.isDefault = requiredBool(o, record, "default");
  rule.enabled = requiredBool(o, record, "enabled");
  rule.pattern = optionalString(o, record, "pattern");
  rule.ruleId = requiredString(o, record, "rule_id");
  return rule;
}

template <BasicJson J>
std::optional<std::vector<PushRule>> readRules(const J& set, const char* key) {
  const J* list = optionalList(set, "PushRuleSet", key);
  if (!list) return std::nullopt;
  std::vector<PushRule> rules;
  rules.reserve(list->size());
  for (const auto& entry : *list) rules.push_back(readRule(entry));
  return rules;
}

template <BasicJson J>
PushRuleSet readSet(const J& json) {
  const J& o = object(json, "PushRuleSet");
  PushRuleSet set;
  set.content = readRules(o, "content");
  set.override = readRules(o, "override");
  set.room = readRules(o, "room");
  set.sender = readRules(o, "sender");
  set.underride = readRules(o, "underride");
  return set;
}

void writeRules(nlohmann::ordered_json& set, const char* key,
                const std::optional<std::vector<PushRule>>& rules) {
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
  if (value) json["value"] = nlohmann::ordered_json(*value);
  return json;
}

PushRule PushRule::fromJson(const nlohmann::json& json) { return readRule(json); }
PushRule PushRule::fromJson(const nlohmann::ordered_json& json) { return readRule(json); }

nlohmann::ordered_json PushRule::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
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
