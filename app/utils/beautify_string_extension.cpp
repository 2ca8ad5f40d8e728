/*
 * Both public forms share one loop that converts UTF-8 to UTF-16, counts code units, inserts the
 * separators and converts the result back.
 */
#include "app/utils/beautify_string_extension.hpp"

#include <unicode/unistr.h>

namespace tandrel::app {
namespace {

std::string groups(std::string_view text, bool lines) {
  const auto utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  icu::UnicodeString out;
  for (int i = 0; i < utf16.length(); ++i) {
    out.append(utf16.charAt(i));
    // Index 3 is the fourth unit, so a text of exactly four units ends in a blank.
    if (i % 4 == 3) out.append(u' ');
    if (lines && i % 16 == 15) out.append(u'\n');
  }
  std::string utf8;
  return out.toUTF8String(utf8);
}

}  // namespace

std::string beautifiedOneLine(std::string_view text) { return groups(text, false); }
std::string beautified(std::string_view text) { return groups(text, true); }

}  // namespace tandrel::app
