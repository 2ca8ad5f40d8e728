/*
 * Compares two versions number by number rather than as text, so "v1.9" ranks below "v1.15". One
 * helper splits a version into integers and throws on bad input; the public function turns that
 * into a warning and false.
 */
#include "matrix/src/utils/versions_comparator.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/api/utils/logs.hpp"

namespace matrix {

namespace {

std::vector<std::int64_t> versionParts(std::string_view version) {
  if (version.empty()) throw std::invalid_argument("empty version");
  std::string_view rest = version.substr(1);
  std::vector<std::int64_t> parts;
  while (true) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that does not fit, so "15x" yields 15 with end
    // before the "x"; comparing end rejects it. A number too large for 64 bits sets error.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      throw std::invalid_argument("Invalid number: \"" + std::string(part) + "\"");
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace

bool isVersionGreaterThanOrEqualTo(std::string_view version, std::string_view target) {
  std::vector<std::int64_t> mine;
  std::vector<std::int64_t> theirs;
  try {
    mine = versionParts(version);
    theirs = versionParts(target);
  } catch (const std::invalid_argument& error) {
    Logs::instance().w(
        "[_isVersionGreaterThanOrEqualTo] Failed to parse version " + std::string(version),
        error.what());
    return false;
  }
  const auto length = std::max(mine.size(), theirs.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t a = i < mine.size() ? mine[i] : 0;
    const std::int64_t b = i < theirs.size() ? theirs[i] : 0;
    // The first differing part decides: "v2.0" beats "v1.15" at 2 against 1.
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace matrix
