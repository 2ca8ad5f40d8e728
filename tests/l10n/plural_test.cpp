#include "l10n/plural.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tandrel::l10n {
namespace {

struct PluralCase {
  const char* locale;
  std::int64_t count;
  PluralForms forms;
  PluralCategory expected;
};

TEST(PluralCategoryTest, ExactCountsFirstThenTheLocalesRulesWithFallbacks) {
  using enum PluralCategory;
  const PluralCase cases[] = {
      // Exact 0, 1 and 2 take their own form where the text has one.
      {"en", 0, {.zero = true, .one = true}, zero},
      {"en", 2, {.one = true, .two = true}, two},
      {"de", 1, {.one = true}, one},
      // Without it, the locale's category decides.
      {"en", 0, {.one = true}, other},
      {"fr", 0, {.one = true}, one},
      {"ar", 0, {.one = true}, other},
      {"ar", 3, {.few = true, .many = true}, few},
      {"ar", 11, {.few = true, .many = true}, many},
      {"ru", 21, {.one = true, .few = true, .many = true}, one},
      {"ru", 22, {.one = true, .few = true, .many = true}, few},
      {"ru", 25, {.one = true, .few = true, .many = true}, many},
      {"pt_BR", 0, {.one = true}, one},
      // Missing forms: "two" goes to "few" first, everything else to "other".
      {"ar", 2, {.few = true}, few},
      {"ar", 2, {.many = true}, other},
      {"ar", 100, {.one = true}, other},
      {"ru", 25, {.one = true, .few = true}, other},
      {"en", 1, {}, other},
      {"cy", 0, {.one = true}, other},
      // A tag ICU does not know falls back to its root rules.
      {"xx", 5, {.one = true}, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count));
    EXPECT_EQ(pluralCategory(c.locale, c.count, c.forms), c.expected);
  }
}

}  // namespace
}  // namespace tandrel::l10n
