#include "matrix/api/utils/json_members.hpp"

#include <cstddef>
#include <cstring>

namespace matrix {
namespace {

constexpr std::size_t kEnd = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

}  // namespace

std::optional<std::vector<JsonMemberSpan>> objectMemberSpans(std::string_view text) {
  std::vector<JsonMemberSpan> members;
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    while (true) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t keyEnd = skipString(text, i);
      if (keyEnd == kEnd) return std::nullopt;
      const std::string_view key = text.substr(i, keyEnd - i);
      i = skipSpace(text, keyEnd);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      i = skipSpace(text, i + 1);
      const std::size_t valueEnd = skipValue(text, i);
      if (valueEnd == kEnd) return std::nullopt;
      members.push_back({key, text.substr(i, valueEnd - i)});
      i = skipSpace(text, valueEnd);
      if (i >= text.size()) return std::nullopt;
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return std::nullopt;
      i = skipSpace(text, i + 1);
    }
  }
  if (skipSpace(text, i) != text.size()) return std::nullopt;
  return members;
}

}  // namespace matrix
