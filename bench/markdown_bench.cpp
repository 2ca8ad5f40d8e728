// Markdown to Matrix HTML: every plain body of a real sync answer (what the
// composer sends), and hostile runs at 10,000 and 100,000 repetitions, whose
// times must grow tenfold, not a hundredfold.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "matrix/src/utils/markdown.hpp"

namespace {

matrix::MarkdownOptions roomOptions() {
  matrix::MarkdownOptions options;
  options.getEmotePacks = [] {
    return std::optional<matrix::EmotePacks>(
        matrix::EmotePacks{{"room", {{"smile", "mxc://example.org/smile"}}}});
  };
  options.getMention = [](const std::string& token) -> std::optional<std::string> {
    if (token == "@alice") return "@alice:example.org";
    return std::nullopt;
  };
  return options;
}

void convertRealBodies(benchmark::State& state) {
  const auto bodies = bench::timelineContentStrings("sync-heavy-limit50.json", "body");
  const auto options = roomOptions();
  std::int64_t bytes = 0;
  for (const auto& body : bodies) bytes += static_cast<std::int64_t>(body.size());
  for (auto _ : state) {
    for (const auto& body : bodies) benchmark::DoNotOptimize(matrix::markdown(body, true, options));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bodies.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(convertRealBodies)->Unit(benchmark::kMillisecond);

void convertRepeated(benchmark::State& state, const char* piece) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += piece;
  const auto options = roomOptions();
  for (auto _ : state) benchmark::DoNotOptimize(matrix::markdown(text, true, options));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
#define REPEATED(name, piece)                     \
  BENCHMARK_CAPTURE(convertRepeated, name, piece) \
      ->Arg(10000)                                \
      ->Arg(100000)                               \
      ->Unit(benchmark::kMillisecond)
REPEATED(open_brackets, "[");
REPEATED(quotes, ">");
REPEATED(brackets_and_parens, "[](");
REPEATED(list_items, "- ");
REPEATED(emphasis, "**a");
REPEATED(pill_sigils, "(@");
REPEATED(mention_brackets, "@[");
REPEATED(room_sigils, "(!");
REPEATED(spoilers, "|| ");
REPEATED(emote_colons, ":a");
REPEATED(dollars, "$a ");
REPEATED(maths_in_quotes, "> $$");

}  // namespace
