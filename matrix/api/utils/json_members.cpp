/*
 * Finds where a JSON value ends without building a tree. The first character picks the scan:
 * string, container or bare scalar, and the container scan hands its strings to the string scan so
 * that brackets inside them are not counted. Results are offsets into the same text, or
 * kMalformedJson when no end is found; finding an end does not prove the value valid.
 */
#include "matrix/api/utils/json_members.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace matrix::json_members_detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Past the string whose opening quote is at `at`. A quote ends it unless an
// odd run of backslashes stands before it.
std::size_t skipString(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  while (from < text.size()) {
    const auto* quote =
        static_cast<const char*>(std::memchr(text.data() + from, '"', text.size() - from));
    if (quote == nullptr) return kMalformedJson;
    const auto position = static_cast<std::size_t>(quote - text.data());
    std::size_t backslashes = 0;
    // Stops short of the opening quote. In "a\"b" the quote at offset 3 has one backslash before
    // it and is passed; the one at 5 has none, so the result is 6.
    while (position - backslashes > at + 1 && text[position - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) return position + 1;
    from = position + 1;
  }
  return kMalformedJson;
}

namespace {

// Past the object or list opening at `at`.
std::size_t skipContainer(std::string_view text, std::size_t at) {
  // `at` must be on an opening bracket, so depth is 1 before a closing one can lower it.
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    switch (text[i]) {
      case '"':
        i = skipString(text, i);
        if (i == kMalformedJson) return kMalformedJson;
        // `i` is already past the string; the increment below would skip a character.
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  return kMalformedJson;
}

}  // namespace

}  // namespace matrix::json_members_detail

namespace matrix {

std::size_t skipJsonValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kMalformedJson;
  const char first = text[at];
  if (first == '"') return json_members_detail::skipString(text, at);
  if (first == '{' || first == '[') return json_members_detail::skipContainer(text, at);
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !json_members_detail::isSpace(text[i])) {
    ++i;
  }
  // Nothing consumed means `at` stood on a space or delimiter, so callers must skip leading space
  // first.
  return i == at ? kMalformedJson : i;
}

}  // namespace matrix
