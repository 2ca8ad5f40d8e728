#pragma once

// The global push rule set: the "global" object of the "m.push_rules"
// account data, and the rules and conditions in it.
//
// fromJson is strict: a missing or mistyped required key, or a malformed
// entry of a list, fails with TypeError. toJson leaves out absent optional
// keys and writes the others in a fixed (alphabetical) order.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

struct PushCondition {
  std::optional<std::string> is{};       // "is": member count, e.g. "2" or ">=10"
  std::optional<std::string> key{};      // "key": dotted path of the tested event field
  std::string kind{};                    // "kind": see PushRuleConditions; unknown kinds are kept
  std::optional<std::string> pattern{};  // "pattern": glob of an "event_match"
  // "value": the exact value of an "event_property_is"/"_contains". A JSON
  // null is a value too (it matches a null field), so it is kept.
  std::optional<nlohmann::json> value{};

  static PushCondition fromJson(const nlohmann::json& json);
  static PushCondition fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PushCondition&) const = default;
};

struct PushRule {
  // "actions": "notify", {"set_tweak": ...} and whatever else, unchanged.
  std::vector<nlohmann::json> actions{};
  std::optional<std::vector<PushCondition>> conditions{};  // "conditions"
  bool isDefault = false;                                  // "default": a server-defined rule
  bool enabled = false;                                    // "enabled"
  std::optional<std::string> pattern{};                    // "pattern": glob of a content rule
  // "rule_id"; for room and sender rules the room or user id it is about.
  std::string ruleId{};

  static PushRule fromJson(const nlohmann::json& json);
  static PushRule fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PushRule&) const = default;
};

// An absent list and an empty one are told apart and written back as read.
struct PushRuleSet {
  std::optional<std::vector<PushRule>> content{};
  std::optional<std::vector<PushRule>> override{};
  std::optional<std::vector<PushRule>> room{};
  std::optional<std::vector<PushRule>> sender{};
  std::optional<std::vector<PushRule>> underride{};

  static PushRuleSet fromJson(const nlohmann::json& json);
  static PushRuleSet fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PushRuleSet&) const = default;
};

}  // namespace matrix
