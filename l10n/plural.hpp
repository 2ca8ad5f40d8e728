#pragma once

#include <cstdint>
#include <string_view>

namespace tandrel::l10n {

enum class PluralCategory { zero, one, two, few, many, other };

// The plural forms a text has besides "other", which every text has.
struct PluralForms {
  bool zero = false;
  bool one = false;
  bool two = false;
  bool few = false;
  bool many = false;
};

// The form a text with the given forms takes for `count` in the locale with
// the canonical tag `locale` ("en", "pt_BR", "zh_Hant"): exact 0, 1 and 2 take
// their own form where the text has one, every other count the locale's CLDR
// category, and a missing form falls back to "other" ("two" first to "few").
PluralCategory pluralCategory(std::string_view locale, std::int64_t count, PluralForms forms);

}  // namespace tandrel::l10n
