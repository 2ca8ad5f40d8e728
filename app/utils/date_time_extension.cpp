/*
 * Turns instants into local wall-clock times and formats these with ICU in the catalogue's
 * language. The public functions choose a pattern or skeleton by comparing the time with now;
 * format then takes an ICU formatter from a cache keyed by language and pattern. Wall-clock times
 * are handed to ICU as if they were UTC, and the formatters are set to UTC, so the zone offset is
 * applied just once, in toLocalDateTime.
 */
#include "app/utils/date_time_extension.hpp"

#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono;

constexpr microseconds kWeek = milliseconds(604'800'000);

// Plain language codes, compared with the result of languageOf; a region in the locale plays no
// part.
const std::set<std::string, std::less<>>& twentyFourHourLanguages() {
  static const std::set<std::string, std::less<>> languages{
      "de", "fr", "es", "it", "nl", "pt", "ru", "zh", "ja", "ko", "ar",
      "pl", "cs", "hu", "sv", "no", "da", "fi", "el", "he", "tr", "lt"};
  return languages;
}

// Canonicalizing a locale costs more than the formatting itself; a list
// shows hundreds of times in a few locales. The UI loop is the only caller.
const std::string& languageOf(const l10n::L10n& l10n) {
  static std::map<std::string, std::string, std::less<>> languages;
  const auto& locale = l10n.canonicalLocale();
  auto found = languages.find(locale);
  if (found == languages.end()) found = languages.emplace(locale, formattingLanguage(locale)).first;
  return found->second;
}

// Formatters are costly to make; the views ask for the same few again and
// again. The UI loop is the only caller.
icu::SimpleDateFormat& formatter(const std::string& language, std::string_view text, bool skeleton) {
  static std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
  // The marker keeps a literal pattern and a skeleton with the same text from sharing a formatter.
  const std::string key = language + (skeleton ? "|s|" : "|p|") + std::string(text);
  // This creates an empty slot first. If building the formatter throws, the slot stays null and
  // the next call tries again.
  auto& slot = cache[key];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(language.c_str());
    icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    if (skeleton) {
      std::unique_ptr<icu::DateTimePatternGenerator> generator(
          icu::DateTimePatternGenerator::createInstance(locale, status));
      // A skeleton names only the fields wanted; the generator puts them in the locale's order
      // with its punctuation. If it fails, the failed status carries through the constructor below
      // to the throw.
      if (U_SUCCESS(status)) pattern = generator->getBestPattern(pattern, status);
    }
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) {
      throw std::runtime_error(std::string("Unable to format dates: ") + u_errorName(status));
    }
    // Local wall-clock times are formatted as they stand.
    format->adoptTimeZone(icu::TimeZone::createTimeZone("Etc/UTC"));
    slot = std::move(format);
  }
  return *slot;
}

std::string format(LocalDateTime time, const l10n::L10n& l10n, std::string_view text, bool skeleton) {
  // ICU dates count milliseconds; floor also rounds times before 1970 to the earlier one.
  const auto ms = floor<milliseconds>(time).time_since_epoch().count();
  icu::UnicodeString out;
  formatter(languageOf(l10n), text, skeleton).format(static_cast<UDate>(ms), out);
  std::string utf8;
  return out.toUTF8String(utf8);
}

std::string withSkeleton(LocalDateTime time, const l10n::L10n& l10n, std::string_view skeleton) {
  return format(time, l10n, skeleton, true);
}

year_month_day ymd(LocalDateTime time) { return year_month_day(floor<days>(time)); }

}  // namespace

LocalDateTime toLocalDateTime(sys_time<microseconds> instant) {
  // The fraction is dropped only for the zone lookup; the result below keeps its microseconds.
  const time_t seconds = floor<std::chrono::seconds>(instant).time_since_epoch().count();
  tm local{};
  localtime_r(&seconds, &local);
  // The offset is the one in force at that instant, daylight saving included: at 7200 seconds,
  // 12:00 UTC becomes 14:00.
  return LocalDateTime(instant.time_since_epoch() + std::chrono::seconds(local.tm_gmtoff));
}

LocalDateTime localNow() {
  return toLocalDateTime(time_point_cast<microseconds>(async::Clock::current()->now()));
}

std::string formattingLanguage(std::string_view localeTag) {
  const std::string tag(localeTag);
  const icu::Locale canonical = icu::Locale::createCanonical(tag.c_str());
  std::string language = canonical.getLanguage();
  // Without a language from ICU, the text before the first underscore serves, or the whole tag if
  // it has none.
  return language.empty() ? tag.substr(0, tag.find('_')) : language;
}

bool use24HourFormat(const l10n::L10n& l10n) {
  return twentyFourHourLanguages().contains(languageOf(l10n));
}

std::string localizedTimeOfDay(LocalDateTime time, const l10n::L10n& l10n) {
  return format(time, l10n, use24HourFormat(l10n) ? "HH:mm" : "h:mm a", false);
}

std::string localizedTimeShort(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now) {
  const auto t = ymd(time);
  const auto n = ymd(now);
  if (t == n) return localizedTimeOfDay(time, l10n);
  // The year must match as well: on 2 January, 30 December is three days back but gets the full
  // date from the last line.
  if (t.year() == n.year() && now - time < kWeek) return withSkeleton(time, l10n, "E");
  if (t.year() == n.year()) return withSkeleton(time, l10n, "MMMd");
  return withSkeleton(time, l10n, "yMMMd");
}

std::string localizedTime(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now) {
  if (sameDay(time, now)) return localizedTimeOfDay(time, l10n);
  // Joins the short date and the time of day in the order the catalogue gives; today's times
  // returned above without a date.
  return l10n.dateAndTimeOfDay(localizedTimeShort(time, l10n, now), localizedTimeOfDay(time, l10n));
}

std::string localizedDate(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now) {
  const LocalDateTime day = dateOnly(time);
  const LocalDateTime today = dateOnly(now);
  if (day == today) return std::string(l10n.today());
  // Both values are midnights of local time, which has no daylight saving jumps, so the quotient
  // is a whole number of days and exactly 1 for yesterday.
  if ((today - day) / microseconds(86'400'000'000) == 1) return std::string(l10n.yesterday());
  const bool sameYear = ymd(time).year() == ymd(now).year();
  // Counted from today's midnight, unlike localizedTimeShort, which counts from the current
  // moment.
  if (sameYear && today - time < kWeek) return withSkeleton(time, l10n, "EEEE");
  if (sameYear) return withSkeleton(time, l10n, "MMMMd");
  return localizedFullDate(time, l10n);
}

std::string localizedFullDate(LocalDateTime time, const l10n::L10n& l10n) {
  return withSkeleton(time, l10n, "yMMMMd");
}

std::string localizedDetailedTime(LocalDateTime time, const l10n::L10n& l10n) {
  // The time of day is a literal pattern, not a skeleton, so the language list decides on 12 or 24
  // hours instead of ICU.
  return l10n.dateAndTimeOfDay(withSkeleton(time, l10n, "yMMMd"),
                               format(time, l10n, use24HourFormat(l10n) ? "HH:mm:ss" : "h:mm:ss a", false));
}

LocalDateTime dateOnly(LocalDateTime time) { return LocalDateTime(floor<days>(time)); }

bool sameDay(LocalDateTime a, LocalDateTime b) { return ymd(a) == ymd(b); }

bool sameEnvironment(LocalDateTime a, LocalDateTime b) {
  // Subtracting the earlier from the later makes the order of the arguments irrelevant. Messages
  // at 23:59 and 00:01 are close enough but fall on different days, so they stay apart.
  const auto apart = a > b ? a - b : b - a;
  return apart <= microseconds(299'999'999) && sameDay(a, b);
}

}  // namespace tandrel::app
