#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace matrix {

// Matrix HTML ("formatted_body") as readable plain text with light marks:
// emphasis, bullets and numbers, quotes, fenced code with its language,
// hidden spoilers and marked links. Holds no state.
struct HtmlToText {
  // Elements nested deeper than this render as their plain text content, so
  // neither the walk nor the indentation of nested lists and quotes grows
  // with whatever nesting a sender chooses.
  static constexpr std::size_t kMaxDepth = 32;

  static std::string convert(std::string_view html);
  // Named and numeric character references in text decoded, as an HTML
  // parser decodes them in element text; everything else stays as it is.
  static std::string decodeCharacterReferences(std::string_view text);
};

}  // namespace matrix
