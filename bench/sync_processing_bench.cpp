// A large first sync answer from its bytes to a committed encrypted store
// (parse and records as the sync loop reads them, Client::handleSync in one
// transaction), against the bare JSON parse of the same bytes. The
// processing should cost at most 3x the parse (median_x_parse). The runs
// also report resident memory: the peak while the answer is processed, what
// the client still holds once it is committed (under 40 MB for limit50), and
// the whole process's resident size then.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/model/sync_update_reader.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using bench::finish;
using bench::readFixture;
using tandrel::async::Future;

const std::string kKey = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";

using bench::statusMegabytes;

// What the allocator has handed out and not had back, in MB: the held
// figure less the free memory it cannot return.
double inUseMegabytes() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Lets the work an answer leaves behind run (its records are freed on a
// worker) before the memory held is measured.
void settle() { finish(tandrel::async::delay(std::chrono::milliseconds(300))); }

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Account : bench::Account {
  Account() : bench::Account(kKey) { client->userID = "@heavy:localhost"; }
};

// CPU time of the whole process, workers included, in ms: steadier than the
// wall clock on a shared machine.
double processCpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Where the time of one answer goes: reading it into records, handling them,
// and committing what the handling wrote.
struct Phases {
  double read = 0, handle = 0, commit = 0;
};

Future<void> handleTimed(std::shared_ptr<matrix::Client> client,
                         std::shared_ptr<matrix::SyncUpdate> update, double* handleMs) {
  const auto start = std::chrono::steady_clock::now();
  co_await client->handleSync(std::move(*update));
  *handleMs += millisecondsSince(start);
}

// As the sync loop does: the answer's text read into records (on a worker,
// for an answer this large), then processed in one transaction.
void process(Account& account, const std::string& text, Phases& phases) {
  auto start = std::chrono::steady_clock::now();
  auto update = std::make_shared<matrix::SyncUpdate>(finish(matrix::readSyncUpdate(text)));
  phases.read += millisecondsSince(start);
  auto client = account.client;
  double handleMs = 0;
  start = std::chrono::steady_clock::now();
  finish(account.store->transaction(
      [client, update, &handleMs] { return handleTimed(client, update, &handleMs); }));
  phases.handle += handleMs;
  phases.commit += millisecondsSince(start) - handleMs;
}

void BM_Parse(benchmark::State& state, const char* name) {
  const auto text = readFixture(name);
  for (auto _ : state) benchmark::DoNotOptimize(matrix::parseJson(text));
}

// The faster of two bare parses of the text, by the clock and in CPU time.
// Taken just before each run: the speed of a shared machine drifts.
struct ParseCost {
  double wall = 0, cpu = 0;
};
ParseCost parseCost(const std::string& text) {
  ParseCost best;
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = processCpuMilliseconds();
    benchmark::DoNotOptimize(matrix::parseJson(text));
    const auto took = millisecondsSince(start);
    const auto cpu = processCpuMilliseconds() - cpuStart;
    best.wall = i == 0 ? took : std::min(best.wall, took);
    best.cpu = i == 0 ? cpu : std::min(best.cpu, cpu);
  }
  return best;
}

void BM_Process(benchmark::State& state, const char* name) {
  const auto text = readFixture(name);
  ParseCost parse;
  double baseline = 0, peak = 0, held = 0, rss = 0, processMs = 0, processCpuMs = 0;
  double inUseBase = 0, inUse = 0;
  Phases phases;
  // Each run against the parse taken just before it: on a shared machine
  // the speed drifts between runs more than the ratio does.
  std::vector<double> ratios;
  for (auto _ : state) {
    state.PauseTiming();
    const auto parsed = parseCost(text);
    parse.wall += parsed.wall;
    parse.cpu += parsed.cpu;
    auto account = std::make_unique<Account>();
    // Without this the baseline counts what earlier runs freed, and the
    // answer's memory fits into it unseen.
    matrix::releaseFreedMemory();
    baseline = statusMegabytes("VmRSS");
    inUseBase = inUseMegabytes();
    resetPeak();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = processCpuMilliseconds();
    process(*account, text, phases);
    const auto took = millisecondsSince(start);
    processMs += took;
    processCpuMs += processCpuMilliseconds() - cpuStart;
    ratios.push_back(took / parsed.wall);

    state.PauseTiming();
    peak = statusMegabytes("VmHWM");
    settle();
    matrix::releaseFreedMemory();
    rss = statusMegabytes("VmRSS");
    // The most any run left held: the first also counts the heaps of the
    // workers that the process did not have before.
    held = std::max(held, rss - baseline);
    inUse = inUseMegabytes();
    account.reset();
    state.ResumeTiming();
  }
  // The target: at most 3 times the parse.
  const auto perParse = [&](double ms) {
    return ms / parse.wall;
  };
  state.counters["x_parse"] = perParse(processMs);
  // The median run's: one run slowed by a neighbour does not decide it.
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_x_parse"] = ratios[ratios.size() / 2];
  // The same in CPU time, all threads: less shaken by a busy machine.
  state.counters["cpu_x_parse"] = processCpuMs / parse.cpu;
  state.counters["read_x"] = perParse(phases.read);
  state.counters["handle_x"] = perParse(phases.handle);
  state.counters["commit_x"] = perParse(phases.commit);
  state.counters["peak_MB"] = peak - baseline;
  state.counters["held_MB"] = held;
  state.counters["in_use_MB"] = inUse - inUseBase;
  // The whole process with the client holding its rooms.
  state.counters["rss_MB"] = rss;
}

const bool quietLogs = [] {
  matrix::Logs::instance().setSink([](std::string_view) {});
  return true;
}();

BENCHMARK_CAPTURE(BM_Parse, limit10, "sync-heavy-limit10.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, limit10, "sync-heavy-limit10.json")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Parse, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, limit50, "sync-heavy-limit50.json")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
