#pragma once

// The one way outside JSON becomes a tree. Copying, comparing and writing a
// tree recurse once per level, so the depth is bounded here, while parsing,
// and nothing downstream has to walk a tree to check it.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_nesting.hpp"

namespace matrix {

// A whole document may nest this deep: far beyond any real answer (a sync
// answer's event contents sit about ten levels down, and may nest
// kMaxJsonNesting more), and far below what a recursive copy survives on an
// 8 MB stack, sanitizers included.
inline constexpr std::size_t kMaxDocumentNesting = 2048;

// FormatException when text is not JSON or nests deeper than
// kMaxDocumentNesting outside any "content" or "unsigned" member. Such a
// member nested deeper than kMaxJsonNesting, however deep, is replaced by a
// discarded value while parsing: the record that keeps it refuses it without
// walking it (see readEventObject), and the rest of the document is kept.
template <typename Json = nlohmann::json>
Json parseJson(std::string_view text);

extern template nlohmann::json parseJson<nlohmann::json>(std::string_view);
extern template nlohmann::ordered_json parseJson<nlohmann::ordered_json>(std::string_view);

// glibc keeps the pages of a freed tree for reuse, so a process that once
// parsed a large answer would hold that much memory for good.
inline constexpr std::size_t kLargeAnswerBytes = 1 << 20;
// Gives the free pages of the heap back to the system now.
void releaseFreedMemory();
// The same once the main loop is idle, when the tree of the answer parsed
// just now is gone; calls before then release once.
void releaseFreedMemorySoon();

}  // namespace matrix
