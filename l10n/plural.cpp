/*
 * Picks a text's plural form in two stages: the exact counts 0, 1 and 2 first, then the category
 * that ICU's rules give for the locale, narrowed to the forms the text has. The rules come from a
 * per-thread cache, so no lock is needed.
 */
#include "l10n/plural.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <string>

namespace tandrel::l10n {
namespace {

// Building the rules reads ICU's locale data, so each thread keeps the rules
// of the locales it asked for.
const icu::PluralRules* rulesFor(std::string_view locale) {
  // The pointers handed out stay valid until the thread ends, since map nodes do not move and no
  // entry is erased.
  thread_local std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
  if (auto found = cache.find(locale); found != cache.end()) return found->second.get();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icu::Locale(std::string(locale).c_str()), status));
  // A failure is cached as null, so the locale is not tried again and its counts fall to "other".
  if (U_FAILURE(status)) rules.reset();
  return cache.emplace(std::string(locale), std::move(rules)).first->second.get();
}

PluralCategory cldrCategory(std::string_view locale, std::int64_t count) {
  const icu::PluralRules* rules = rulesFor(locale);
  if (!rules) return PluralCategory::other;
  std::string keyword;
  rules->select(static_cast<double>(count)).toUTF8String(keyword);
  if (keyword == "zero") return PluralCategory::zero;
  if (keyword == "one") return PluralCategory::one;
  if (keyword == "two") return PluralCategory::two;
  if (keyword == "few") return PluralCategory::few;
  if (keyword == "many") return PluralCategory::many;
  return PluralCategory::other;
}

}  // namespace

PluralCategory pluralCategory(std::string_view locale, std::int64_t count, PluralForms forms) {
  // The text's form wins even where the language lacks the category: English counts 0 as "other".
  if (count == 0 && forms.zero) return PluralCategory::zero;
  if (count == 1 && forms.one) return PluralCategory::one;
  if (count == 2 && forms.two) return PluralCategory::two;
  switch (cldrCategory(locale, count)) {
    case PluralCategory::zero:
      return forms.zero ? PluralCategory::zero : PluralCategory::other;
    // Reached by more than 1: Russian 21 is "one" too.
    case PluralCategory::one:
      return forms.one ? PluralCategory::one : PluralCategory::other;
    // Slovenian 102 lands here; a text with only "few" takes that.
    case PluralCategory::two:
      if (forms.two) return PluralCategory::two;
      return forms.few ? PluralCategory::few : PluralCategory::other;
    case PluralCategory::few:
      return forms.few ? PluralCategory::few : PluralCategory::other;
    case PluralCategory::many:
      return forms.many ? PluralCategory::many : PluralCategory::other;
    case PluralCategory::other:
      break;
  }
  return PluralCategory::other;
}

}  // namespace tandrel::l10n
