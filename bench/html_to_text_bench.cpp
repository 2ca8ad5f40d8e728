// Matrix HTML to plain text: every formatted body of a real sync answer (the
// room list and notification path), and the deep nesting a sender can choose.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "matrix/src/utils/html_to_text.hpp"

namespace {

void convertRealBodies(benchmark::State& state) {
  const auto bodies = bench::timelineContentStrings("sync-heavy-limit50.json", "formatted_body");
  std::int64_t bytes = 0;
  for (const auto& body : bodies) bytes += static_cast<std::int64_t>(body.size());
  for (auto _ : state) {
    for (const auto& body : bodies) benchmark::DoNotOptimize(matrix::HtmlToText::convert(body));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bodies.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(convertRealBodies)->Unit(benchmark::kMillisecond);

// About 64 KB of nested tags, the most one event can carry.
void convertDeepNesting(benchmark::State& state, const char* tag) {
  const std::string open = std::string("<") + tag + ">";
  std::string html;
  while (html.size() + open.size() <= 64 * 1024) html += open;
  for (auto _ : state) benchmark::DoNotOptimize(matrix::HtmlToText::convert(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK_CAPTURE(convertDeepNesting, div, "div")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertDeepNesting, ul, "ul")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertDeepNesting, b, "b")->Unit(benchmark::kMillisecond);

}  // namespace
