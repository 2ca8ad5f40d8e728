// Reading real sync answers into SyncUpdate, beside the raw JSON parse of
// the same bytes. The record layer should cost less than the parse itself.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"

namespace {

void setBytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// The floor: bytes to a JSON tree.
void rawParse(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  setBytes(state, text);
}

// The bounded parse every answer goes through.
void boundedParse(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  for (auto _ : state) {
    auto json = matrix::parseJson(text);
    benchmark::DoNotOptimize(json);
  }
  setBytes(state, text);
}

// What the sync loop does: bytes to records, the tree handed over.
void parseIntoRecords(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  for (auto _ : state) {
    auto update = matrix::record::read<matrix::SyncUpdate>(matrix::parseJson(text));
    benchmark::DoNotOptimize(update);
  }
  setBytes(state, text);
}

// The record layer alone, from a tree it may consume.
void recordsOnly(benchmark::State& state, const char* name) {
  const auto parsed = matrix::parseJson(bench::readFixture(name));
  for (auto _ : state) {
    state.PauseTiming();
    auto json = parsed;
    state.ResumeTiming();
    auto update = matrix::record::read<matrix::SyncUpdate>(std::move(json));
    benchmark::DoNotOptimize(update);
  }
}

// The record layer from a tree it must leave intact (every event copied).
void recordsFromConstTree(benchmark::State& state, const char* name) {
  const auto parsed = matrix::parseJson(bench::readFixture(name));
  for (auto _ : state) {
    auto update = matrix::record::read<matrix::SyncUpdate>(parsed);
    benchmark::DoNotOptimize(update);
  }
}

const bool quietLogs = [] {
  matrix::Logs::instance().setSink([](std::string_view) {});
  return true;
}();

BENCHMARK_CAPTURE(rawParse, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(boundedParse, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parseIntoRecords, limit10, "sync-heavy-limit10.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recordsOnly, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recordsFromConstTree, limit10, "sync-heavy-limit10.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rawParse, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(boundedParse, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parseIntoRecords, limit50, "sync-heavy-limit50.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recordsOnly, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recordsFromConstTree, limit50, "sync-heavy-limit50.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rawParse, incremental, "sync-heavy-incremental.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parseIntoRecords, incremental, "sync-heavy-incremental.json")
    ->Unit(benchmark::kMillisecond);

}  // namespace
