/*
 * Escapes text for HTML in one pass over its bytes, with one loop for element text and attribute
 * values; multi-byte UTF-8 characters pass unchanged.
 */
#include "matrix/src/utils/html_escape.hpp"

namespace matrix {

namespace {

std::string escaped(std::string_view text, bool forText) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // Element text turns "it's" into "it&#39;s"; an attribute value keeps the apostrophe,
        // since only a double quote ends it.
        out += forText ? "&#39;" : "'";
        break;
      case '/':
        out += forText ? "&#47;" : "/";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string htmlTextEscaped(std::string_view text) { return escaped(text, true); }

std::string htmlAttributeEscaped(std::string_view text) { return escaped(text, false); }

}  // namespace matrix
