// Raw JSON parsing of real sync answers: the floor any record layer stands on.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"

namespace {

// Times how fast a recorded sync answer becomes a JSON tree, once through nlohmann's own parser
// and once through matrix::parseJson. Both read the text before the loop, so file access is not
// measured, and both set the bytes processed so that the rates compare directly. The limit50
// fixture goes through both, and the difference between those two runs is the cost of the wrapper.
// A further case times the refusal of input nested too deeply.
void parseFixture(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void boundedParseFixture(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  for (auto _ : state) {
    auto json = matrix::parseJson(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// A hostile answer nested a million deep costs only the bytes up to the bound.
void refuseMillionDeep(benchmark::State& state) {
  // Brackets balance, so the 2,000,000 bytes are well-formed JSON and depth is the one ground for
  // refusing them.
  const std::string text = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(matrix::parseJson(text));
      state.SkipWithError("a million levels were accepted");
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    } catch (const matrix::FormatException&) {
    }
  }
}

BENCHMARK_CAPTURE(boundedParseFixture, limit50, "sync-heavy-limit50.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(refuseMillionDeep)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseFixture, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parseFixture, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);

}  // namespace
