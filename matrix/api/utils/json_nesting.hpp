#pragma once

#include <cstddef>
#include <vector>

#include "matrix/api/utils/json_kind.hpp"

namespace matrix {

// Copying, comparing and writing JSON values recurse once per level of
// nesting, so a record refuses values nested deeper than this: no real event
// comes near it, and a hostile one cannot exhaust the stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether value has more than maxDepth levels of objects and lists (a scalar
// has none, an empty list one). Walks without recursion.
template <BasicJson Json>
bool nestedDeeperThan(const Json& value, std::size_t maxDepth) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (depth > maxDepth) return true;
    for (const auto& child : *current) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace matrix
