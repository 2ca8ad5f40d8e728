#pragma once

// Times and dates as the user reads them, in the language of the view's
// catalogue. Times are local wall-clock times.

#include <chrono>
#include <string>
#include <string_view>

#include "l10n/l10n.hpp"

namespace tandrel::app {

using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// The local time of an instant, in the process's time zone.
LocalDateTime toLocalDateTime(std::chrono::sys_time<std::chrono::microseconds> instant);
// Now on the installed clock, in local time.
LocalDateTime localNow();

// The language code dates are formatted in: the catalogue's language with
// deprecated codes replaced by their current ones ("iw" is "he").
std::string formattingLanguage(std::string_view localeTag);

bool use24HourFormat(const l10n::L10n& l10n);
std::string localizedTimeOfDay(LocalDateTime time, const l10n::L10n& l10n);
// List timestamps: the time today, the weekday within a week, the day
// within the year, else the date with the year.
std::string localizedTimeShort(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now = localNow());
std::string localizedTime(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now = localNow());
// Date separators: today, yesterday, the weekday, the day, the full date.
std::string localizedDate(LocalDateTime time, const l10n::L10n& l10n, LocalDateTime now = localNow());
std::string localizedDetailedTime(LocalDateTime time, const l10n::L10n& l10n);
// The date with the year and the month in full ("yMMMMd").
std::string localizedFullDate(LocalDateTime time, const l10n::L10n& l10n);

LocalDateTime dateOnly(LocalDateTime time);
bool sameDay(LocalDateTime a, LocalDateTime b);
// Less than five minutes apart on the same day: consecutive messages group.
bool sameEnvironment(LocalDateTime a, LocalDateTime b);

}  // namespace tandrel::app
