#pragma once

// The global push rule set: the "global" object of the "m.push_rules"
// account data, and the rules and conditions in it.
//
// Reading is strict: a missing or mistyped required key, or a malformed
// entry of a list, fails with TypeError. Writing leaves out absent optional
// keys and writes the others in a fixed (alphabetical) order.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

struct PushCondition {
  std::optional<std::string> is{};       // member count, e.g. "2" or ">=10"
  std::optional<std::string> key{};      // dotted path of the tested event field
  std::string kind{};                    // see PushRuleConditions; unknown kinds are kept
  std::optional<std::string> pattern{};  // glob of an "event_match"
  // The exact value of an "event_property_is"/"_contains". A JSON null is a
  // value too (it matches a null field), so it is kept.
  std::optional<nlohmann::json> value{};

  static constexpr auto fields = record::fields(
      "PushCondition", record::optional("is", &PushCondition::is),
      record::optional("key", &PushCondition::key), record::required("kind", &PushCondition::kind),
      record::optional("pattern", &PushCondition::pattern),
      record::nullable("value", &PushCondition::value));

  bool operator==(const PushCondition&) const = default;
};

struct PushRule {
  // "notify", {"set_tweak": ...} and whatever else, unchanged.
  std::vector<nlohmann::json> actions{};
  std::optional<std::vector<PushCondition>> conditions{};
  // A server-defined rule. Servers before mid-2022 leave it off user rules.
  bool isDefault = false;
  bool enabled = false;
  std::optional<std::string> pattern{};  // glob of a content rule
  // For room and sender rules the room or user id it is about.
  std::string ruleId{};

  static constexpr auto fields = record::fields(
      "PushRule", record::required("actions", &PushRule::actions),
      record::optional("conditions", &PushRule::conditions),
      record::defaulted("default", &PushRule::isDefault),
      record::required("enabled", &PushRule::enabled),
      record::optional("pattern", &PushRule::pattern),
      record::required("rule_id", &PushRule::ruleId));

  bool operator==(const PushRule&) const = default;
};

// An absent list and an empty one are told apart and written back as read.
struct PushRuleSet {
  std::optional<std::vector<PushRule>> content{};
  std::optional<std::vector<PushRule>> override{};
  std::optional<std::vector<PushRule>> room{};
  std::optional<std::vector<PushRule>> sender{};
  std::optional<std::vector<PushRule>> underride{};

  static constexpr auto fields = record::fields(
      "PushRuleSet", record::optional("content", &PushRuleSet::content),
      record::optional("override", &PushRuleSet::override),
      record::optional("room", &PushRuleSet::room),
      record::optional("sender", &PushRuleSet::sender),
      record::optional("underride", &PushRuleSet::underride));

  bool operator==(const PushRuleSet&) const = default;
};

}  // namespace matrix
