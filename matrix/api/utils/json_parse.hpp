#pragma once

// The one way outside JSON becomes a tree. Copying, comparing and writing a
// tree recurse once per level, so the depth is bounded here, while parsing,
// and nothing downstream has to walk a tree to check it.

#include <cstddef>
#include <string_view>
#include <vector>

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

// The same for the text of a value that sits `depth` containers down in its
// document, none of them a "content" or "unsigned" member: bounded as it
// would be there.
template <typename Json = nlohmann::json>
Json parseJsonValue(std::string_view text, std::size_t depth);

// The text of a "content" or "unsigned" member's value kept apart from its
// document (a stored row may hold one as text): bounded as that member is,
// so a discarded value when it nests deeper than kMaxJsonNesting, however
// deep; FormatException when it is no JSON.
nlohmann::json parseEventMemberText(std::string_view text);

extern template nlohmann::json parseJson<nlohmann::json>(std::string_view);
extern template nlohmann::json parseJsonValue<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json parseJson<nlohmann::ordered_json>(std::string_view);

// glibc keeps the pages of a freed tree for reuse, so a process that once
// parsed a large answer would hold that much memory for good.
inline constexpr std::size_t kLargeAnswerBytes = 1 << 20;
// Gives the free pages of the heap back to the system now.
void releaseFreedMemory();
// The same once the main loop is idle, when the tree of the answer parsed
// just now is gone; calls before then release once.
void releaseFreedMemorySoon();

// What a worker allocated stays in its thread's heap, and glibc gives back
// the free pages of such a heap only below its last block in use: once all
// that a worker handed over is freed, it would lie in the heap's free top,
// resident for good. A block the worker takes after all it hands over keeps
// that memory below it; let go on any thread, the block itself is freed on
// the main loop by the first release after, when the pages below it have gone
// back.
// Marks are no part of any value: they always compare equal, and a copy holds
// none.
class WorkerHeapMarks {
 public:
  // On the worker, after its last allocation that outlives it.
  static WorkerHeapMarks take();

  WorkerHeapMarks() = default;
  WorkerHeapMarks(const WorkerHeapMarks&) {}
  WorkerHeapMarks(WorkerHeapMarks&& other) noexcept = default;
  WorkerHeapMarks& operator=(const WorkerHeapMarks&) { return *this; }
  WorkerHeapMarks& operator=(WorkerHeapMarks&& other) noexcept;
  ~WorkerHeapMarks();

  void add(WorkerHeapMarks&& other);
  bool operator==(const WorkerHeapMarks&) const { return true; }

 private:
  void letGo();
  std::vector<void*> blocks_;
};

}  // namespace matrix
