#include "matrix/api/utils/json_members.hpp"

#include <cstddef>
#include <cstring>

namespace matrix::json_members_detail {
namespace {

constexpr std::size_t kEnd = kMalformedJson;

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
    if (quote == nullptr) return kEnd;
    const auto position = static_cast<std::size_t>(quote - text.data());
    std::size_t backslashes = 0;
    while (position - backslashes > at + 1 && text[position - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) return position + 1;
    from = position + 1;
  }
  return kEnd;
}

namespace {

// Past the object or list opening at `at`; brackets are only counted, the
// parser of the value finds any that do not pair.
std::size_t skipContainer(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    switch (text[i]) {
      case '"':
        i = skipString(text, i);
        if (i == kEnd) return kEnd;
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
  return kEnd;
}

}  // namespace

std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kEnd;
  const char first = text[at];
  if (first == '"') return skipString(text, at);
  if (first == '{' || first == '[') return skipContainer(text, at);
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !isSpace(text[i])) {
    ++i;
  }
  return i == at ? kEnd : i;
}

}  // namespace matrix::json_members_detail

namespace matrix {

std::optional<std::vector<JsonMemberSpan>> objectMemberSpans(std::string_view text) {
  std::vector<JsonMemberSpan> members;
  const std::size_t end = visitObjectMembers(text, 0, [&](std::string_view key, std::size_t at) {
    const std::size_t valueEnd = json_members_detail::skipValue(text, at);
    if (valueEnd != kMalformedJson) members.push_back({key, text.substr(at, valueEnd - at)});
    return valueEnd;
  });
  if (end == kMalformedJson || json_members_detail::skipSpace(text, end) != text.size()) {
    return std::nullopt;
  }
  return members;
}

}  // namespace matrix
