/*
 * Builds a slug in passes whose order matters: lower-casing, the table, GLib's transliteration,
 * trimming, joining of white space, then the character filter. Each pass relies on the one before,
 * as the last ones compare single ASCII bytes.
 */
#include "matrix/src/utils/slugify.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace matrix {

namespace {

using GlibText = std::unique_ptr<gchar, decltype(&g_free)>;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What GLib's transliteration leaves out or spells otherwise; GLib does the
// accented letters and the common ligatures afterwards.
constexpr std::pair<std::string_view, std::string_view> kTransliterations[] = {
    {"þ", "th"}, {"ð", "d"},  {"đ", "d"},  {"ħ", "h"},  {"ŀ", "l"},  {"ł", "l"},   {"ĸ", "k"},
    {"ŋ", "n"},  {"ı", "i"},  {"ſ", "s"},  {"ŧ", "t"},  {"ƒ", "f"},  {"ø", "o"},   {"æ", "ae"},
    {"œ", "oe"}, {"ß", "ss"}, {"ĳ", "ij"}, {"⁰", "0"},  {"¹", "1"},  {"²", "2"},   {"³", "3"},
    {"⁴", "4"},  {"⁵", "5"},  {"⁶", "6"},  {"⁷", "7"},  {"⁸", "8"},  {"⁹", "9"},   {"@", "at"},
    {"&", "and"}, {"©", "c"}, {"®", "r"},  {"™", "tm"}, {"ª", "a"},  {"º", "o"},
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again for the
  // same key.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string slugify(std::string_view text) {
  // Lower-casing comes first because the table lists only small letters: "Ø" becomes "ø" here and
  // "o" below.
  const GlibText lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), g_free);
  std::string mapped = lower ? lower.get() : std::string(text);
  for (const auto& [from, to] : kTransliterations) replaceAll(mapped, from, to);
  // Whatever GLib cannot spell in ASCII becomes "?", which the filter drops.
  const GlibText ascii(g_str_to_ascii(mapped.c_str(), "C"), g_free);
  // A view into the buffer of `ascii`; trimming only moves its ends.
  std::string_view in(ascii.get());

  while (!in.empty() && isAsciiSpace(in.front())) in.remove_prefix(1);
  while (!in.empty() && isAsciiSpace(in.back())) in.remove_suffix(1);

  std::string joined;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t run = i;
    while (run < in.size() && isAsciiSpace(in[run])) ++run;
    // Only runs of two or more become one blank. "a \tb" turns into "a b", while the lone tab in
    // "a\tb" is copied and also passes the filter below.
    if (run - i >= 2) {
      joined += ' ';
      i = run;
    } else {
      joined += in[i++];
    }
  }

  std::string slug;
  for (const char c : joined) {
    if (c == ' ') {
      // Characters dropped here do not join their neighbours: "a ! b" gives "a--b".
      slug += '-';
    } else if (isWordCharacter(c) || isAsciiSpace(c) || c == '-') {
      slug += c;
    }
  }
  return slug;
}

}  // namespace matrix
