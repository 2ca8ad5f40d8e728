/*
 * Formats the timing text that runBenchmarked logs.
 */
#include "matrix/src/utils/run_benchmarked.hpp"

#include <charconv>

namespace matrix {

std::string benchmarkLine(const std::string& title, std::int64_t durationMs,
                          std::optional<std::int64_t> itemCount) {
  std::string line = "Benchmark: " + title + " -> " + std::to_string(durationMs) + " ms";
  if (itemCount) {
    std::string perItem;
    // Zero items would divide by zero, so the total stands in as the per-item figure.
    if (*itemCount > 0) {
      // Shortest text that reads back as the same double, always with a point.
      char buffer[64];
      const double value = static_cast<double>(durationMs) / static_cast<double>(*itemCount);
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
      perItem.assign(buffer, end);
      // 10 ms over 5 items prints as "2" and becomes "2.0"; "3.5" and "1e-05" already show they
      // are not integers and stay.
      if (perItem.find_first_of(".en") == std::string::npos) perItem += ".0";
    } else {
      perItem = std::to_string(durationMs);
    }
    line += " (" + std::to_string(*itemCount) + " items, " + perItem + " ms/item)";
  }
  return line;
}

}  // namespace matrix
