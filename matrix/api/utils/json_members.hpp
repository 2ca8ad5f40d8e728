#pragma once

// The members of a JSON object found in its text without parsing their
// values, so that the large values of a document can be parsed apart, and at
// the same time. Only the object's own level is checked: each value is a span
// that a parser must still read.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace matrix {

struct JsonMemberSpan {
  std::string_view key;    // as written, quotes and escapes included
  std::string_view value;  // without the whitespace around it
};

// nullopt when `text`, whitespace around it allowed, is no object whose keys
// are strings and whose members are separated as JSON separates them, or when
// a string or container in it never ends.
std::optional<std::vector<JsonMemberSpan>> objectMemberSpans(std::string_view text);

// What a visitor of members returns: where the value it read itself ends,
// or one of these.
inline constexpr std::size_t kSkipJsonValue = std::string_view::npos - 1;
inline constexpr std::size_t kMalformedJson = std::string_view::npos;

// Walks the members of the object opening at text[at], so that a caller can
// descend into some values and have the rest skipped, each byte looked at
// once. `visit(key, valueAt)` gets each key as written and where its value
// starts. Returns where the object ends, or kMalformedJson as above or when
// a visitor said so.
template <class Visit>
std::size_t visitObjectMembers(std::string_view text, std::size_t at, Visit&& visit);

namespace json_members_detail {
std::size_t skipSpace(std::string_view text, std::size_t at);
std::size_t skipString(std::string_view text, std::size_t at);
std::size_t skipValue(std::string_view text, std::size_t at);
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
    if (valueEnd == kSkipJsonValue) valueEnd = skipValue(text, i);
    if (valueEnd == kMalformedJson) return kMalformedJson;
    i = skipSpace(text, valueEnd);
    if (i >= text.size()) return kMalformedJson;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return kMalformedJson;
    i = skipSpace(text, i + 1);
  }
}

}  // namespace matrix
