/*
 * Checks the Regex wrapper: how options change a match, how the match limit ends a runaway
 * pattern, and how matches are located and walked. matches() answers yes or no, while
 * matchesWithinLimit() has a third answer, nullopt, for having given up.
 */
#include "matrix/src/utils/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace matrix {
namespace {

TEST(RegexTest, OptionsChangeWhatMatches) {
  struct Case {
    std::string pattern;
    Regex::Options options;
    std::string text;
    bool matches;
  };
  const std::string notUtf8 = "a\xff";
  const std::vector<Case> cases = {
      // Text that is not UTF-8 never reaches the engine unless it reads bytes.
      {"^a.$", {}, notUtf8, false},
      {"^a.$", {.raw = true}, notUtf8, true},
      // Raw keeps "\w" to ASCII.
      {"^\\w$", {}, "\xc3\xa9", true},
      {"^\\w$", {.raw = true}, "\xc3\xa9", false},
      {"^abc$", {}, "abc\n", true},
      {"^abc$", {.dollarEndOnly = true}, "abc\n", false},
      {"abc", {}, "ABC", false},
      {"abc", {.caseless = true}, "ABC", true},
      {"abc", {.optimize = true}, "xxabcxx", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, c.options).matches(c.text), c.matches) << c.pattern;
  }
}

// Forty "a"s can be split among the nested groups in 2^39 ways, and the "b" makes every one fail,
// so the limit of 10,000 is reached first. matches() turns giving up into false.
TEST(RegexTest, MatchLimitGivesUpInsteadOfRunningOn) {
  const Regex pattern("^(a+)+$", {.matchLimit = 10'000});
  const std::string text = std::string(40, 'a') + "b";
  EXPECT_EQ(pattern.matchesWithinLimit(text), std::nullopt);
  EXPECT_FALSE(pattern.matches(text));
  EXPECT_EQ(pattern.matchesWithinLimit("aaa"), true);
  EXPECT_EQ(pattern.matchesWithinLimit("b"), false);
}

TEST(RegexTest, MatchAtIsAnchoredAndReportsGroups) {
  const Regex pattern(":(?:([a-z]+)~)?([a-z]+):", {.raw = true});
  const std::string text = "x :smile: y";
  EXPECT_FALSE(pattern.matchAt(text, 0));
  // The first colon is at offset 2; offset 0 fails above because matchAt does not search ahead.
  // Group 1 took no part and group 9 does not exist, yet both read as empty text, so only
  // matched() tells an unset group from an empty one.
  const auto match = pattern.matchAt(text, 2);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(), 2u);
  EXPECT_EQ(match->length(), 7u);
  EXPECT_EQ(match->group(0), ":smile:");
  EXPECT_FALSE(match->matched(1));
  EXPECT_EQ(match->group(1), "");
  EXPECT_EQ(match->group(2), "smile");
  EXPECT_EQ(match->group(9), "");
}

TEST(RegexTest, ForEachMatchWalksUntilTold) {
  const Regex pattern("[0-9]+");
  std::vector<std::pair<std::size_t, std::string>> seen;
  pattern.forEachMatch("a1 b22 c333", [&](const Regex::Match& match) {
    seen.emplace_back(match.start(), std::string(match.group(0)));
    return true;
  });
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::size_t, std::string>>{{1, "1"}, {4, "22"}, {8, "333"}}));

  int calls = 0;
  // The second call returns false, so the "3" is never visited.
  pattern.forEachMatch("1 2 3", [&](const Regex::Match&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(RegexTest, RefusedPatternThrows) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
}

}  // namespace
}  // namespace matrix
