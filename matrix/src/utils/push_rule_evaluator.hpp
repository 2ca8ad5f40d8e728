#pragma once

// Local evaluation of the global push rules: whether an incoming event should
// notify. The rule set is compiled once; match() runs for every new timeline
// event during sync.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "matrix/api/generated/model/push_rule_set.hpp"

namespace matrix {

struct TryGetPushRule {
  // The rule set of an "m.push_rules" "global" object; a malformed one is
  // logged and read as a set without rules.
  static PushRuleSet tryFromJson(const nlohmann::json& json);
};

struct EvaluatedPushRuleAction {
  bool notify = false;

  // The last of "notify" and "dont_notify" wins; tweaks and unknown actions
  // change nothing, so [] does not notify.
  static EvaluatedPushRuleAction fromActions(const std::vector<nlohmann::json>& actions);

  bool operator==(const EvaluatedPushRuleAction&) const = default;
};

// What the evaluator reads of an event's room, from memory only (no server
// call). The room model implements it over its members and power levels;
// each value is asked for at most once per match(), and only when a rule
// needs it.
class PushRuleRoom {
 public:
  virtual ~PushRuleRoom() = default;

  virtual std::string roomId() const = 0;
  // Members in memory whose membership is join.
  virtual std::int64_t joinedMemberCount() const = 0;
  // The own user's display name in this room; nothing when it has none.
  virtual std::optional<std::string> ownDisplayName() const = 0;
  // Whether `userId`'s power level reaches the "notifications" entry `key`.
  virtual bool canSendNotification(std::string_view userId, std::string_view key) const = 0;
};

class PushruleEvaluator {
 public:
  // Most internal matching steps one pattern may take on one text. A 64 KB
  // body needs about 100,000 for an ordinary keyword; past the limit the
  // pattern counts as not matching.
  static constexpr std::int64_t kMatchLimit = 1'000'000;

  // Never fails: a rule that does not compile is logged and left out.
  static PushruleEvaluator fromRuleset(const PushRuleSet& ruleset);

  // The action of the first matching rule (override, room, sender, content,
  // underride), or one that does not notify. `event` is the event's JSON as
  // stored; its "room_id" is taken from `room`.
  EvaluatedPushRuleAction match(const nlohmann::json& event, const PushRuleRoom& room) const;

  PushruleEvaluator(PushruleEvaluator&&) noexcept;
  PushruleEvaluator& operator=(PushruleEvaluator&&) noexcept;
  ~PushruleEvaluator();

 private:
  struct Rule;
  class Pattern;

  PushruleEvaluator();

  Rule compileRule(const PushRule& rule);
  // Registers a flattened path that a condition reads, and the maps leading
  // to it; returns its slot.
  std::size_t slotFor(const std::string& path);
  void collect(const nlohmann::json& object, std::string& path,
               std::vector<const nlohmann::json*>& values) const;
  struct MatchState;
  bool matches(const Rule& rule, MatchState& state) const;
  const Pattern* displayNamePattern(const std::string& displayName) const;

  std::vector<Rule> overrideRules_;
  std::unordered_map<std::string, EvaluatedPushRuleAction> roomRules_;
  std::unordered_map<std::string, EvaluatedPushRuleAction> senderRules_;
  std::vector<Rule> contentRules_;
  std::vector<Rule> underrideRules_;

  // A flattened path that some rule reads (with its slot in a match's table
  // of values), or a map on the way to one.
  struct Path {
    std::optional<std::size_t> slot;
    bool leadsFurther = false;
  };
  std::unordered_map<std::string, Path> paths_;
  std::size_t slotCount_ = 0;
  std::size_t bodySlot_ = 0;
  std::size_t senderSlot_ = 0;
  std::optional<std::size_t> roomIdSlot_;

  // The own display name differs by room but rarely by event: its pattern is
  // built once per name.
  mutable std::unordered_map<std::string, std::shared_ptr<const Pattern>> displayNamePatterns_;
};

}  // namespace matrix
