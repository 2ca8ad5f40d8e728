#pragma once

// The members of a JSON object found in its text without parsing their
// values, so that the large values of a document can be parsed apart, and at
// the same time. Only the levels walked are checked: each value is a span
// that a parser must still read.

#include <cstddef>
#include <string_view>

namespace matrix {

// What a visitor of members returns: where the value it read itself ends,
// or one of these.
inline constexpr std::size_t kSkipJsonValue = std::string_view::npos - 1;
inline constexpr std::size_t kMalformedJson = std::string_view::npos;

// Where the value starting at text[at] ends, or kMalformedJson when a string
// or container in it never ends. Brackets are only counted: the parser of
// the value finds any that do not pair.
std::size_t skipJsonValue(std::string_view text, std::size_t at);

// Walks the members of the object opening at text[at] (whitespace before it
// allowed), so that a caller can descend into some values and have the rest
// skipped, each byte looked at once. `visit(key, valueAt)` gets each key as
// written, quotes and escapes included, and where its value starts. Returns
// where the object ends, or kMalformedJson when its keys are no strings, its
// members are not separated as JSON separates them, a value is malformed as
// above, or a visitor returned kMalformedJson.
template <class Visit>
std::size_t visitObjectMembers(std::string_view text, std::size_t at, Visit&& visit);

// The same for a whole text that is one object, whitespace around it
// allowed; false where the above gives kMalformedJson or text follows.
template <class Visit>
bool visitJsonObject(std::string_view text, Visit&& visit);

namespace json_members_detail {
std::size_t skipSpace(std::string_view text, std::size_t at);
std::size_t skipString(std::string_view text, std::size_t at);
}  // namespace json_members_detail

template <class Visit>
std::size_t visitObjectMembers(std::string_view text, std::size_t at, Visit&& visit) {
  using namespace json_members_detail;
  std::size_t i = skipSpace(text, at);
  if (i >= text.size() || text[i] != '{') return kMalformedJson;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return i + 1;
  while (true) {
    if (i >= text.size() || text[i] != '"') return kMalformedJson;
    const std::size_t keyEnd = skipString(text, i);
    if (keyEnd == kMalformedJson) return kMalformedJson;
    const std::string_view key = text.substr(i, keyEnd - i);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return kMalformedJson;
    i = skipSpace(text, i + 1);
    std::size_t valueEnd = visit(key, i);
    if (valueEnd == kSkipJsonValue) valueEnd = skipJsonValue(text, i);
    if (valueEnd == kMalformedJson) return kMalformedJson;
    i = skipSpace(text, valueEnd);
    if (i >= text.size()) return kMalformedJson;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return kMalformedJson;
    i = skipSpace(text, i + 1);
  }
}

template <class Visit>
bool visitJsonObject(std::string_view text, Visit&& visit) {
  const std::size_t end = visitObjectMembers(text, 0, visit);
  return end != kMalformedJson && json_members_detail::skipSpace(text, end) == text.size();
}

}  // namespace matrix
