/*
 * Wraps GLib's GRegex: the constructor compiles the pattern, and the matching methods first ask
 * accepts whether the engine may see the text. Where captures are wanted, readMatch turns GLib's
 * byte offsets into views of the subject. A Match therefore owns no text and must not outlive the
 * string it was found in.
 */
#include "matrix/src/utils/regex.hpp"

#include <glib.h>

#include <utility>

namespace matrix {

Regex::Match Regex::readMatch(const GMatchInfo* info, std::string_view subject) {
  Regex::Match match;
  const gint count = g_match_info_get_match_count(info);
  for (gint group = 0; group < count; ++group) {
    gint start = -1;
    gint end = -1;
    // An unused group has start -1 and is stored as nullopt to keep the indexes aligned. For
    // "(a)|(b)" on "b", group 1 is nullopt and group 2 is "b".
    if (g_match_info_fetch_pos(info, group, &start, &end) && start >= 0) {
      match.groups_.emplace_back(
          subject.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
      if (group == 0) match.start_ = static_cast<std::size_t>(start);
    } else {
      match.groups_.emplace_back();
    }
  }
  return match;
}

std::string_view Regex::Match::group(std::size_t index) const {
  // A group that matched empty text looks the same here as one that took no part; matched tells
  // them apart.
  return matched(index) ? *groups_[index] : std::string_view();
}

bool Regex::Match::matched(std::size_t index) const {
  return index < groups_.size() && groups_[index].has_value();
}

Regex::Regex(const std::string& pattern) : Regex(pattern, Options{}) {}

Regex::Regex(const std::string& pattern, Options options) : raw_(options.raw) {
  int flags = 0;
  if (options.raw) flags |= G_REGEX_RAW;
  if (options.dollarEndOnly) flags |= G_REGEX_DOLLAR_ENDONLY;
  if (options.caseless) flags |= G_REGEX_CASELESS;
  if (options.optimize) flags |= G_REGEX_OPTIMIZE;
  // The limit travels as a prefix, which PCRE honours only at the very start: "a+" with limit 1000
  // becomes "(*LIMIT_MATCH=1000)a+".
  const std::string full =
      options.matchLimit ? "(*LIMIT_MATCH=" + std::to_string(*options.matchLimit) + ")" + pattern
                         : pattern;
  GError* error = nullptr;
  regex_ = g_regex_new(full.c_str(), static_cast<GRegexCompileFlags>(flags),
                       static_cast<GRegexMatchFlags>(0), &error);
  if (regex_ == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw RegexError(message);
  }
}

Regex::~Regex() { g_regex_unref(regex_); }

// Outside raw mode the engine reads UTF-8 and must not be handed anything else.
bool Regex::accepts(std::string_view text) const {
  // With an explicit length, GLib's validation also refuses text that holds a NUL byte.
  return raw_ || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool Regex::matches(std::string_view text) const {
  return matchesWithinLimit(text).value_or(false);
}

std::optional<bool> Regex::matchesWithinLimit(std::string_view text) const {
  // Refused text is a plain false; nullopt is kept for an error during the match.
  if (!accepts(text)) return false;
  GError* error = nullptr;
  const bool found = g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0,
                                        static_cast<GRegexMatchFlags>(0), nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  return found;
}

std::optional<Regex::Match> Regex::matchAt(std::string_view subject, std::size_t position) const {
  if (!accepts(subject)) return std::nullopt;
  GMatchInfo* info = nullptr;
  std::optional<Match> result;
  // The whole subject is passed, not a substring, so a lookbehind can see what precedes
  // `position`: "(?<=foo)bar" matches "foobar" at 3.
  if (g_regex_match_full(regex_, subject.data(), static_cast<gssize>(subject.size()),
                         static_cast<gint>(position), G_REGEX_MATCH_ANCHORED, &info, nullptr)) {
    result = readMatch(info, subject);
  }
  g_match_info_free(info);
  return result;
}

void Regex::forEachMatch(std::string_view text,
                         const std::function<bool(const Match&)>& each) const {
  if (!accepts(text)) return;
  GMatchInfo* info = nullptr;
  // A match that gives up ends the walk; the error is dropped.
  g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0,
                     static_cast<GRegexMatchFlags>(0), &info, nullptr);
  // The first match was already made by the call above, so g_match_info_next runs only after
  // `each` has seen the current one. Both breaks lead to the free below.
  while (g_match_info_matches(info)) {
    if (!each(readMatch(info, text))) break;
    if (!g_match_info_next(info, nullptr)) break;
  }
  g_match_info_free(info);
}

}  // namespace matrix
