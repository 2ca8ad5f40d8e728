#pragma once

#include <string>
#include <vector>

namespace matrix {

// The text cut at every `separator`, keeping empty pieces: "a  b" split at
// blanks gives "a", "", "b"; "" gives one empty piece.
inline std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace matrix
