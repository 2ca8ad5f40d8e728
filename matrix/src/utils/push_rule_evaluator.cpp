/*
 * Compiles a push rule set into matchers and decides whether an event notifies. During compilation
 * each event path that a rule reads gets a slot number; a match then walks the event once, stores
 * pointers to the values in a table indexed by slot, and tries the rules in priority order until
 * one hits. The slots must all be assigned before the first match, because the table is sized from
 * their count. Member count and display name are fetched on first need and kept for one match,
 * while compiled display-name patterns are kept across matches.
 */
#include "matrix/src/utils/push_rule_evaluator.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include "matrix/api/generated/model/push_rule_kind.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/regex.hpp"

namespace matrix {

namespace {

// ASCII only, whatever the case: a non-ASCII letter is no word character,
// and the Kelvin sign is no "k".
constexpr std::string_view kNonWord = "(?-i:[^0-9A-Za-z_])";

// GLib returns a newly allocated string, which is copied and then freed here. The length is passed
// because a string_view need not end in a null byte. "a.b" becomes "a\.b".
std::string escapeLiteral(std::string_view text) {
  gchar* escaped = g_regex_escape_string(text.data(), static_cast<gint>(text.size()));
  std::string result = escaped;
  g_free(escaped);
  return result;
}

// "*" is any run of characters, "?" one character; everything else is
// literal. Both are ASCII, so splitting the UTF-8 bytes there is safe.
std::string globToRegex(std::string_view glob) {
  // The literal run before each wildcard is escaped as a piece: "foo*b?r" gives "foo", ".*", "b",
  // ".", "r", joined to "foo.*b.r".
  std::string result;
  std::size_t literalStart = 0;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] != '*' && glob[i] != '?') continue;
    result += escapeLiteral(glob.substr(literalStart, i - literalStart));
    result += glob[i] == '*' ? ".*" : ".";
    literalStart = i + 1;
  }
  // The tail after the last wildcard, which is the whole glob when it has none.
  result += escapeLiteral(glob.substr(literalStart));
  return result;
}

// The expression must stand as whole words somewhere in the text. Written as
// one anchored attempt, not as a search: PCRE2 counts its match limit per
// start position, so a search over a long text could take the limit times
// the text's length.
std::string wordExpression(std::string_view inner) {
  // For "cat" this accepts "cat" and "a cat!" but not "cats". The optional lead lets the word open
  // the text, and its (?s:) lets the skipped part span line breaks.
  return "\\A(?:(?s:.*?)" + std::string(kNonWord) + ")?(?:" + std::string(inner) + ")(?:\\z|" +
         std::string(kNonWord) + ")";
}

// \z is the very end of the text, whereas $ could also match before a final line break.
std::string wholeExpression(std::string_view inner) {
  return "\\A(?:" + std::string(inner) + ")\\z";
}

// Only "\." is rewritten; any other backslash stays. The result has plain dots, as collect() joins
// keys with plain dots: "content.m\.relates_to" becomes "content.m.relates_to".
std::string unescapeKey(std::string_view key) {
  std::string result;
  result.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == '.') {
      result += '.';
      ++i;
    } else {
      result += key[i];
    }
  }
  return result;
}

enum class CountComparisonOp { eq, lt, le, ge, gt };

// Accepts a decimal number that fills the whole text. from_chars stops at the first foreign
// character, so "2x" is caught by `rest != end`, and a number too large for 64 bits by `error`.
std::int64_t parseCount(std::string_view text) {
  std::int64_t count = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || error != std::errc() || rest != end) {
    throw std::runtime_error("Invalid member count: " + std::string(text));
  }
  return count;
}

bool compare(CountComparisonOp op, std::int64_t memberCount, std::int64_t count) {
  switch (op) {
    case CountComparisonOp::eq:
      return memberCount == count;
    case CountComparisonOp::lt:
      return memberCount < count;
    case CountComparisonOp::le:
      return memberCount <= count;
    case CountComparisonOp::ge:
      return memberCount >= count;
    case CountComparisonOp::gt:
      return memberCount > count;
  }
  // Each enumerator returns above; this line only covers a value outside the enumeration.
  return false;
}

}  // namespace

// A case-insensitive expression, compiled once, that gives up at the match limit.
class PushruleEvaluator::Pattern {
 public:
  // The function-level try also covers the construction of regex_. The error is rethrown as a
  // runtime_error, which makes fromRuleset leave the rule out and displayNamePattern store a null
  // pattern.
  explicit Pattern(const std::string& expression) try
      : regex_(expression, {.caseless = true, .matchLimit = kMatchLimit}) {
  } catch (const RegexError& error) {
    throw std::runtime_error(std::string("Invalid push rule pattern: ") + error.what());
  }

  // `what` names the tested field in the log line of a match that gave up.
  bool matches(std::string_view text, std::string_view what) const {
    // The result has three states: nothing when the limit was reached, otherwise whether the text
    // matched.
    const auto found = regex_.matchesWithinLimit(text);
    if (!found) {
      // The text itself stays out of the log.
      Logs::instance().d("[PushruleEvaluator] Gave up matching " + std::string(what) + " (" +
                         std::to_string(text.size()) + " bytes): match limit reached");
      return false;
    }
    return *found;
  }

 private:
  Regex regex_;
};

// All conditions must hold for a rule to apply, so one with no conditions matches every event.
struct PushruleEvaluator::Rule {
  struct PatternCondition {
    std::size_t slot;
    // Used for the log line only; the value itself is found through the slot.
    std::string path;
    std::shared_ptr<const Pattern> pattern;
  };
  struct PropertyCondition {
    bool contains;  // event_property_contains, else event_property_is
    std::size_t slot;
    nlohmann::json value;
  };
  struct MemberCountCondition {
    CountComparisonOp op;
    std::int64_t count;
  };

  std::vector<PatternCondition> patterns;
  std::vector<PropertyCondition> properties;
  std::vector<MemberCountCondition> memberCounts;
  std::vector<std::string> notificationPermissionKeys;
  bool matchDisplayName = false;
  EvaluatedPushRuleAction action;
};

// Working state of a single match. The pointers in `values` lead into the event's JSON, or to a
// local of match(), so the state must not outlive that call.
struct PushruleEvaluator::MatchState {
  const PushRuleRoom& room;
  std::vector<const nlohmann::json*> values;
  std::optional<std::int64_t> memberCount;
  // The outer optional tells whether the room was asked, the inner one whether there is a name, so
  // "no name" is remembered as well.
  std::optional<std::optional<std::string>> displayName;

  std::int64_t joinedMemberCount() {
    if (!memberCount) memberCount = room.joinedMemberCount();
    return *memberCount;
  }
  const std::optional<std::string>& ownDisplayName() {
    if (!displayName) displayName = room.ownDisplayName();
    return *displayName;
  }
  // Null when the field is absent or not a string, so callers need a single test for both.
  const std::string* text(std::size_t slot) const {
    const auto* value = values[slot];
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
  }
};

PushRuleSet TryGetPushRule::tryFromJson(const nlohmann::json& json) {
  try {
    return record::read<PushRuleSet>(json);
  } catch (const std::exception&) {
    Logs::instance().v("Malformed PushRuleSet", describeException(std::current_exception()));
    return {};
  }
}

EvaluatedPushRuleAction EvaluatedPushRuleAction::fromActions(
    const std::vector<nlohmann::json>& actions) {
  EvaluatedPushRuleAction result;
  for (const auto& action : actions) {
    // The comparison is between JSON values, so an object such as a tweak equals neither string.
    // ["notify", "dont_notify"] ends up false.
    if (action == "notify") result.notify = true;
    if (action == "dont_notify") result.notify = false;
  }
  return result;
}

// These members are defined here because Rule and Pattern are incomplete types in the header.
PushruleEvaluator::PushruleEvaluator() = default;
PushruleEvaluator::PushruleEvaluator(PushruleEvaluator&&) noexcept = default;
PushruleEvaluator& PushruleEvaluator::operator=(PushruleEvaluator&&) noexcept = default;
PushruleEvaluator::~PushruleEvaluator() = default;

std::size_t PushruleEvaluator::slotFor(const std::string& path) {
  // Marks each prefix that ends before a dot: "content.m.relates_to" marks "content" and
  // "content.m". The dots are not told apart, so a key that itself contains a dot is reached too.
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
    paths_[path.substr(0, dot)].leadsFurther = true;
  }
  auto& entry = paths_[path];
  // Conditions on the same path share a slot. An entry may hold a slot and also lead further, when
  // one rule reads "a" and another "a.b".
  if (!entry.slot) entry.slot = slotCount_++;
  return *entry.slot;
}

// Throws at the first condition it cannot use, which discards the whole rule. Paths registered
// before that keep their slots, at the cost of an unused table entry.
PushruleEvaluator::Rule PushruleEvaluator::compileRule(const PushRule& pushRule) {
  Rule rule;
  for (const auto& condition : pushRule.conditions.value_or(std::vector<PushCondition>{})) {
    const auto kind = fromWire<PushRuleConditions>(condition.kind);
    if (!kind) throw std::runtime_error("Unknown push condition: " + condition.kind);
    switch (*kind) {
      case PushRuleConditions::eventMatch: {
        if (!condition.key) throw std::runtime_error("No field to match pattern on!");
        if (!condition.pattern) throw std::runtime_error("PushCondition is missing pattern");
        auto path = unescapeKey(*condition.key);
        const auto glob = globToRegex(*condition.pattern);
        // The message body is searched for whole words, while other fields must match from start
        // to end.
        auto pattern = std::make_shared<const Pattern>(
            path == "content.body" ? wordExpression(glob) : wholeExpression(glob));
        // Elements of a braced list are evaluated from left to right, so slotFor reads `path`
        // before it is moved away. Reordering the fields would break this.
        rule.patterns.push_back({slotFor(path), std::move(path), std::move(pattern)});
        break;
      }
      case PushRuleConditions::eventPropertyIs:
      case PushRuleConditions::eventPropertyContains: {
        if (!condition.key) throw std::runtime_error("No field to check event property on!");
        // A missing value reads as null.
        auto value = condition.value.value_or(nullptr);
        // Fractional numbers, arrays and objects are refused as values to compare with.
        if (!value.is_string() && !value.is_number_integer() && !value.is_boolean() &&
            !value.is_null()) {
          throw std::runtime_error("PushCondition value is not a string, int, bool or null");
        }
        rule.properties.push_back({*kind == PushRuleConditions::eventPropertyContains,
                                   slotFor(unescapeKey(*condition.key)), std::move(value)});
        break;
      }
      case PushRuleConditions::containsDisplayName:
        rule.matchDisplayName = true;
        break;
      case PushRuleConditions::roomMemberCount: {
        if (!condition.is) {
          throw std::runtime_error("Member condition has no condition set: null");
        }
        std::string_view is = *condition.is;
        auto op = CountComparisonOp::eq;
        // The two-character operators must come before ">" and "<": otherwise ">=2" would be taken
        // as ">" followed by "=2", which parseCount rejects. Without an operator, "2" means
        // exactly 2.
        static constexpr std::pair<std::string_view, CountComparisonOp> kOps[] = {
            {"==", CountComparisonOp::eq}, {">=", CountComparisonOp::ge},
            {"<=", CountComparisonOp::le}, {">", CountComparisonOp::gt},
            {"<", CountComparisonOp::lt},
        };
        for (const auto& [prefix, prefixOp] : kOps) {
          if (is.starts_with(prefix)) {
            op = prefixOp;
            is.remove_prefix(prefix.size());
            break;
          }
        }
        rule.memberCounts.push_back({op, parseCount(is)});
        break;
      }
      case PushRuleConditions::senderNotificationPermission:
        if (condition.key) rule.notificationPermissionKeys.push_back(*condition.key);
        break;
    }
  }
  rule.action = EvaluatedPushRuleAction::fromActions(pushRule.actions);
  return rule;
}

PushruleEvaluator PushruleEvaluator::fromRuleset(const PushRuleSet& ruleset) {
  PushruleEvaluator evaluator;
  // Registered up front because matching reads the body and sender slots even when no condition
  // names those paths.
  evaluator.bodySlot_ = evaluator.slotFor("content.body");
  evaluator.senderSlot_ = evaluator.slotFor("sender");

  const auto compileInto = [&](const std::optional<std::vector<PushRule>>& rules,
                               std::vector<Rule>& into, bool content) {
    // The try sits inside the loop, so a rule that fails to compile costs only itself.
    for (const auto& rule : rules.value_or(std::vector<PushRule>{})) {
      if (!rule.enabled) continue;
      try {
        if (content) {
          // A content rule is rewritten as one event_match on the body, replacing any conditions
          // it carried. Without a pattern, compileRule throws and the rule is left out.
          PushRule asMatch = rule;
          asMatch.conditions = std::vector<PushCondition>{
              PushCondition{.key = "content.body", .kind = "event_match", .pattern = rule.pattern}};
          into.push_back(evaluator.compileRule(asMatch));
        } else {
          into.push_back(evaluator.compileRule(rule));
        }
      } catch (const std::exception&) {
        Logs::instance().d("Error parsing push rule " + record::write(rule).dump(),
                           describeException(std::current_exception()));
      }
    }
  };
  compileInto(ruleset.override, evaluator.overrideRules_, false);
  compileInto(ruleset.underride, evaluator.underrideRules_, false);
  compileInto(ruleset.content, evaluator.contentRules_, true);

  // Room and sender rules need no compiling: the rule id is the room or user id looked up later.
  // If an id occurs twice, the last enabled rule wins.
  const auto mapInto = [](const std::optional<std::vector<PushRule>>& rules,
                          std::unordered_map<std::string, EvaluatedPushRuleAction>& into) {
    for (const auto& rule : rules.value_or(std::vector<PushRule>{})) {
      if (rule.enabled) into[rule.ruleId] = EvaluatedPushRuleAction::fromActions(rule.actions);
    }
  };
  mapInto(ruleset.room, evaluator.roomRules_);
  mapInto(ruleset.sender, evaluator.senderRules_);

  // Has to follow the compilation, which is what registers the path. The slot stays empty if no
  // condition reads "room_id", and match() then skips filling it.
  if (const auto found = evaluator.paths_.find("room_id"); found != evaluator.paths_.end()) {
    evaluator.roomIdSlot_ = found->second.slot;
  }
  return evaluator;
}

// Flattens only the paths that some rule reads: a key's value is walked into
// when it is a map on the way to such a path, so the depth of the walk is
// bounded by the rules, not by the event.
void PushruleEvaluator::collect(const nlohmann::json& object, std::string& path,
                                std::vector<const nlohmann::json*>& values) const {
  // One path buffer serves the whole walk: each key is appended and then cut off again, so
  // siblings start from the same prefix.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const auto parentSize = path.size();
    if (parentSize != 0) path += '.';
    path += it.key();
    if (const auto found = paths_.find(path); found != paths_.end()) {
      // An object never fills a slot, so a condition on one sees the field as absent. If two
      // places flatten to the same path, the one walked later wins.
      if (it->is_object()) {
        if (found->second.leadsFurther) collect(*it, path, values);
      } else if (found->second.slot) {
        values[*found->second.slot] = &*it;
      }
    }
    path.resize(parentSize);
  }
}

// The pointer is valid until the cache is next cleared, so it should be used at once and not kept.
// This const method writes to the cache, so matches on one evaluator must not overlap.
const PushruleEvaluator::Pattern* PushruleEvaluator::displayNamePattern(
    const std::string& displayName) const {
  auto found = displayNamePatterns_.find(displayName);
  if (found == displayNamePatterns_.end()) {
    // Enough for every name the own user goes by; a flood of names cannot grow it.
    if (displayNamePatterns_.size() >= 64) displayNamePatterns_.clear();
    std::shared_ptr<const Pattern> pattern;
    try {
      pattern = std::make_shared<const Pattern>(wordExpression(escapeLiteral(displayName)));
    } catch (const std::exception&) {
      // A name the engine refuses (far too long) matches nothing.
    }
    // A null pattern is stored too, which spares compiling a refused name again for each event.
    found = displayNamePatterns_.emplace(displayName, std::move(pattern)).first;
  }
  return found->second.get();
}

bool PushruleEvaluator::matches(const Rule& rule, MatchState& state) const {
  for (const auto& condition : rule.patterns) {
    const auto* text = state.text(condition.slot);
    if (text == nullptr || !condition.pattern->matches(*text, condition.path)) return false;
  }
  for (const auto& condition : rule.properties) {
    const auto* value = state.values[condition.slot];
    // An absent field fails even if the rule asks for null; an explicit null in the event is
    // needed for that.
    if (value == nullptr) return false;
    if (condition.contains) {
      if (!value->is_array() ||
          std::find(value->begin(), value->end(), condition.value) == value->end()) {
        return false;
      }
    } else if (*value != condition.value) {
      // JSON equality is by type and value, so the string "1" is not the number 1, though 1.0
      // equals 1.
      return false;
    }
  }
  for (const auto& condition : rule.memberCounts) {
    // The first condition of this kind in a match asks the room for the count; later rules reuse
    // it.
    if (!compare(condition.op, state.joinedMemberCount(), condition.count)) return false;
  }
  if (rule.matchDisplayName) {
    const auto* body = state.text(bodySlot_);
    if (body == nullptr) return false;
    const auto& displayName = state.ownDisplayName();
    // An empty name would stand as a "word" in nearly every body.
    if (!displayName || displayName->empty()) return false;
    const auto* pattern = displayNamePattern(*displayName);
    if (pattern == nullptr || !pattern->matches(*body, "the display name")) return false;
  }
  if (!rule.notificationPermissionKeys.empty()) {
    const auto* sender = state.text(senderSlot_);
    if (sender == nullptr) return false;
    for (const auto& key : rule.notificationPermissionKeys) {
      if (!state.room.canSendNotification(*sender, key)) return false;
    }
  }
  return true;
}

EvaluatedPushRuleAction PushruleEvaluator::match(const nlohmann::json& event,
                                                 const PushRuleRoom& room) const {
  MatchState state{room, std::vector<const nlohmann::json*>(slotCount_, nullptr), {}, {}};
  if (event.is_object()) {
    std::string path;
    collect(event, path, state.values);
  }
  std::optional<std::string> roomId;
  nlohmann::json roomIdValue;
  // The room's own id takes the place of whatever the event carried. roomIdValue is declared
  // outside this block because the table points to it while the rules are tried.
  if (roomIdSlot_) {
    roomId = room.roomId();
    roomIdValue = *roomId;
    state.values[*roomIdSlot_] = &roomIdValue;
  }

  for (const auto& rule : overrideRules_) {
    if (matches(rule, state)) return rule.action;
  }
  // The id is fetched here only if there are room rules and the step above has not fetched it
  // already.
  if (!roomRules_.empty()) {
    if (!roomId) roomId = room.roomId();
    if (const auto found = roomRules_.find(*roomId); found != roomRules_.end()) {
      return found->second;
    }
  }
  // Without a string sender, the sender rules are passed over and evaluation goes on.
  if (const auto* sender = state.text(senderSlot_); sender != nullptr) {
    if (const auto found = senderRules_.find(*sender); found != senderRules_.end()) {
      return found->second;
    }
  }
  // Content rules come before underride rules; the list holds pointers so that the vectors are not
  // copied.
  for (const auto* rules : {&contentRules_, &underrideRules_}) {
    for (const auto& rule : *rules) {
      if (matches(rule, state)) return rule.action;
    }
  }
  return {};
}

}  // namespace matrix
