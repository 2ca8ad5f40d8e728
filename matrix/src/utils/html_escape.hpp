#pragma once

#include <string>
#include <string_view>

namespace matrix {

// Escaping for the HTML we write ourselves. Re-serialising parsed HTML
// (HtmlToText) follows the serialisation rules instead, which escape fewer
// characters and turn no-break spaces into "&nbsp;", and Pango markup in the
// app goes through g_markup_escape_text: the sets differ, so they stay apart.

// Element text: also quotes, apostrophes and "/", so the result is safe
// wherever it lands.
std::string htmlTextEscaped(std::string_view text);
// A double-quoted attribute value.
std::string htmlAttributeEscaped(std::string_view text);

}  // namespace matrix
