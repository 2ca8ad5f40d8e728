// Memory of a large sync answer: the peak while its bytes become records,
// and what the process still holds once the tree and the records are gone.
// Reported as counters (MB of resident memory, from /proc/self/status);
// the held figure must stay under 10 MB above the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/bench_support.hpp"
#include "matrix/api/model/sync_update_reader.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"

namespace {

using bench::resetPeak;
using bench::statusMegabytes;

void parseAndFree(benchmark::State& state, const char* name) {
  const std::string text = bench::readFixture(name);
  double baseline = 0, peak = 0, withRecords = 0, kept = 0, held = 0, releaseMs = 0;
  for (auto _ : state) {
    baseline = statusMegabytes("VmRSS");
    resetPeak();
    {
      // As the sync loop reads it: the rooms on workers, the rest beside them.
      std::optional<matrix::SyncUpdate> update = bench::finish(matrix::readSyncUpdate(text));
      benchmark::DoNotOptimize(update);
      withRecords = statusMegabytes("VmRSS");
    }
    peak = statusMegabytes("VmHWM");
    kept = statusMegabytes("VmRSS");  // what the allocator keeps on its own
    const auto start = std::chrono::steady_clock::now();
    matrix::releaseFreedMemory();  // what the client does after a large answer
    releaseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    held = statusMegabytes("VmRSS");
  }
  state.counters["baseline_MB"] = baseline;
  state.counters["peak_MB"] = peak - baseline;
  state.counters["records_alive_MB"] = withRecords - baseline;
  state.counters["kept_MB"] = kept - baseline;
  state.counters["held_MB"] = held - baseline;
  state.counters["release_ms"] = releaseMs;
}

const bool quietLogs = [] {
  matrix::Logs::instance().setSink([](std::string_view) {});
  return true;
}();

// One run per process: a second one would start from the first one's heap.
BENCHMARK_CAPTURE(parseAndFree, limit50, "sync-heavy-limit50.json")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
