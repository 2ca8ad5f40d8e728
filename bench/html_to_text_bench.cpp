// Matrix HTML to plain text: every formatted body of a real sync answer (the
// room list and notification path), and the deep nesting a sender can choose.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/html_to_text.hpp"

namespace {

std::vector<std::string> formattedBodies(const std::string& name) {
  std::ifstream in(std::string(TANDREL_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  const auto json = nlohmann::json::parse(in);
  std::vector<std::string> bodies;
  for (const auto& [id, room] : json.at("rooms").at("join").items()) {
    for (const auto& event : room.at("timeline").at("events")) {
      const auto content = event.value("content", nlohmann::json::object());
      if (content.contains("formatted_body") && content["formatted_body"].is_string()) {
        bodies.push_back(content["formatted_body"].get<std::string>());
      }
    }
  }
  return bodies;
}

void convertRealBodies(benchmark::State& state) {
  const auto bodies = formattedBodies("sync-heavy-limit50.json");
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
