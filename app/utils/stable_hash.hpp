#pragma once

#include <cstdint>
#include <string_view>

namespace tandrel::app {

// FNV-1a: the same text gives the same value in every run and build, where
// std::hash promises nothing.
constexpr std::uint64_t stableHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace tandrel::app
