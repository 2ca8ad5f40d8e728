// Raw JSON parsing of real sync answers: the floor any record layer stands on.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TANDREL_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void parseFixture(benchmark::State& state, const char* name) {
  const std::string text = readFixture(name);
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(parseFixture, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parseFixture, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);

}  // namespace
