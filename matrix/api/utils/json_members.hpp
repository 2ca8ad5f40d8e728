#pragma once

// The members of a JSON object found in its text without parsing their
// values, so that the large values of a document can be parsed apart, and at
// the same time. Only the object's own level is checked: each value is a span
// that a parser must still read.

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

}  // namespace matrix
