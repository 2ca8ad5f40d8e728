/*
 * Pins how local times become list texts, separators and full times, together with the helpers
 * beside them: the choice of a 12- or 24-hour clock, the language used for formatting and the
 * grouping of close times. Where a text depends on the current time, the tests pass that time in,
 * so the results do not change with the day they run. The times are local wall-clock values
 * without a zone, built by one helper.
 */
#include "app/utils/date_time_extension.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "l10n/l10n_languages.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono;

// local_days gives midnight of the day in local time and the rest is added to it, so 24 hours or
// more would run over into the next day.
LocalDateTime at(year_month_day day, hours h, minutes m, seconds s = seconds(0)) {
  return LocalDateTime(local_days(day)) + h + m + s;
}

const l10n::L10nEn en;
const l10n::L10nDe de;

// A row holds the time shown, the moment it is seen from and the expected texts: the short one for
// lists and the date for separators, in both languages.
struct DateCase {
  const char* what;
  LocalDateTime time;
  LocalDateTime now;
  const char* enShort;
  const char* deShort;
  const char* enDate;
  const char* deDate;
};

TEST(DateTimeExtensionTest, ListAndSeparatorTextsInEnglishAndGerman) {
  const auto dec17 = 2026y / December / 17;
  const auto noon = at(dec17, 12h, 0min);
  // Wednesday 16 December 2026 is the day before. German stand-alone
  // abbreviated weekdays have no full stop in the locale data.
  const DateCase cases[] = {
      {"yesterday 23:59 seen at 00:01", at(2026y / December / 16, 23h, 59min), at(dec17, 0h, 1min),
       "Wed", "Mi", "Yesterday", "Yesterday"},
      {"earlier today", at(dec17, 9h, 5min), noon, "9:05 AM", "09:05", "Today", "Today"},
      {"6 days ago", at(2026y / December / 11, 13h, 0min), noon, "Fri", "Fr", "Friday", "Freitag"},
      {"8 days ago", at(2026y / December / 9, 10h, 0min), noon, "Dec 9", "9. Dez.", "December 9",
       "9. Dezember"},
      {"one year ago", at(2025y / December / 17, 12h, 0min), noon, "Dec 17, 2025", "17. Dez. 2025",
       "December 17, 2025", "17. Dezember 2025"},
      {"last week of the year before", at(2025y / December / 31, 12h, 0min),
       at(2026y / January / 2, 12h, 0min),
       "Dec 31, 2025", "31. Dez. 2025", "December 31, 2025", "31. Dezember 2025"},
      {"later this year counts as within the week", at(2026y / December / 20, 8h, 0min), noon, "Sun",
       "So", "Sunday", "Sonntag"},
  };
  // The rows pin calendar days, not spans of 24 hours: 23:59 seen at 00:01 is yesterday after two
  // minutes. The short text is a time of day on the same day, a weekday within the week and a date
  // beyond it. Another year comes before the week: 31 December 2025 seen on 2 January 2026 is two
  // days back, yet it gets a full date with its year.
  for (const auto& c : cases) {
    EXPECT_EQ(localizedTimeShort(c.time, en, c.now), c.enShort) << c.what;
    EXPECT_EQ(localizedTimeShort(c.time, de, c.now), c.deShort) << c.what;
    EXPECT_EQ(localizedDate(c.time, en, c.now), c.enDate) << c.what;
    EXPECT_EQ(localizedDate(c.time, de, c.now), c.deDate) << c.what;
  }
}

TEST(DateTimeExtensionTest, FullTimesJoinDateAndTimeOfDay) {
  const auto time = at(2026y / December / 16, 23h, 59min, 58s);
  const auto now = at(2026y / December / 17, 0h, 1min);
  EXPECT_EQ(localizedTime(time, en, now), "Wed, 11:59 PM");
  EXPECT_EQ(localizedTime(time, de, now), "Mi, 23:59");
  // Seen from an hour earlier on the same day, the time lies in the future, and the date part
  // still drops out.
  EXPECT_EQ(localizedTime(time, en, time - 1h), "11:59 PM");
  // The detailed form takes no reference moment: it gives the full date and the seconds.
  EXPECT_EQ(localizedDetailedTime(time, en), "Dec 16, 2026, 11:59:58 PM");
  EXPECT_EQ(localizedDetailedTime(time, de), "16. Dez. 2026, 23:59:58");
}

TEST(DateTimeExtensionTest, ClockFollowsTheFixedLanguageSet) {
  const auto evening = at(2026y / December / 16, 21h, 7min);
  struct Case {
    // Held through the base class, since the rows use different language classes.
    std::shared_ptr<const l10n::L10n> l10n;
    bool twentyFour;
  };
  const Case cases[] = {
      {std::make_shared<l10n::L10nEn>(), false}, {std::make_shared<l10n::L10nDe>(), true},
      // Bokmål is not "no": 12-hour.
      {std::make_shared<l10n::L10nNb>(), false}, {std::make_shared<l10n::L10nHe>(), true},
      {std::make_shared<l10n::L10nPtBr>(), true},
  };
  for (const auto& c : cases) {
    const std::string tag = c.l10n->canonicalLocale();
    EXPECT_EQ(use24HourFormat(*c.l10n), c.twentyFour) << tag;
    const std::string text = localizedTimeOfDay(evening, *c.l10n);
    // Both beginnings are checked for each language, so a text that starts with neither 21:07 nor
    // 9:07 fails too.
    EXPECT_EQ(text.starts_with("21:07"), c.twentyFour) << tag << ": " << text;
    EXPECT_EQ(text.starts_with("9:07"), !c.twentyFour) << tag << ": " << text;
  }
}

TEST(DateTimeExtensionTest, DeprecatedLanguageCodesAreReplaced) {
  struct Case {
    const char* tag;
    const char* language;
  };
  // Three kinds of tag are covered: withdrawn codes that have a successor, a three-letter code
  // that has a two-letter form, and tags whose region or script is cut off at the underscore. The
  // codes nb and no stay apart.
  for (const Case& c : {Case{"iw", "he"}, Case{"in", "id"}, Case{"ji", "yi"}, Case{"jw", "jv"},
                        Case{"mo", "ro"}, Case{"deu", "de"}, Case{"pt_BR", "pt"},
                        Case{"zh_Hant", "zh"}, Case{"nb", "nb"}, Case{"no", "no"}}) {
    EXPECT_EQ(formattingLanguage(c.tag), c.language) << c.tag;
  }
}

TEST(DateTimeExtensionTest, SameEnvironmentMeansUnderFiveMinutesOnOneDay) {
  const auto base = at(2026y / December / 16, 12h, 0min);
  const auto beforeMidnight = at(2026y / December / 16, 23h, 59min, 30s);
  struct Case {
    const char* what;
    LocalDateTime a, b;
    bool same;
  };
  const Case cases[] = {
      {"4 min 59.999999 s", base, base + microseconds(299'999'999), true},
      {"the other way round", base + microseconds(299'999'999), base, true},
      {"5 min exactly", base, base + 5min, false},
      {"1 min across midnight", beforeMidnight, beforeMidnight + 1min, false},
  };
  // Both conditions must hold. 299,999,999 microseconds are one short of five minutes and pass in
  // either order; 23:59:30 plus one minute is 00:00:30 of the next day and fails although it is
  // close.
  for (const auto& c : cases) EXPECT_EQ(sameEnvironment(c.a, c.b), c.same) << c.what;
  EXPECT_EQ(dateOnly(beforeMidnight), LocalDateTime(local_days(2026y / December / 16)));
}

}  // namespace
}  // namespace tandrel::app
