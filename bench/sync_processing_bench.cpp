// A large first sync answer from its bytes to a committed encrypted store
// (parse and records as the sync loop reads them, Client::handleSync in one
// transaction), against the bare JSON parse of the same bytes. The
// processing should cost at most 3x the parse. The runs also report resident memory: the peak while the answer is
// processed, what is still held once it is committed, and the whole
// process's resident size then (under 40 MB for limit50).

#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using bench::finish;
using bench::readFixture;
using tandrel::async::Future;

const std::string kKey = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";

double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// What the allocator has handed out and not had back, in MB: the held
// figure less the free memory it cannot return.
double inUseMegabytes() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Account : bench::Account {
  Account() : bench::Account(kKey) { client->userID = "@heavy:localhost"; }
};

// As the sync loop does: the answer's text read into records (on a worker,
// for an answer this large), then processed in one transaction.
void process(Account& account, const std::string& text) {
  auto update = std::make_shared<matrix::SyncUpdate>(finish(matrix::readSyncUpdate(text)));
  auto client = account.client;
  finish(account.store->transaction(
      [client, update] { return client->handleSync(std::move(*update)); }));
}

void BM_Parse(benchmark::State& state, const char* name) {
  const auto text = readFixture(name);
  for (auto _ : state) benchmark::DoNotOptimize(matrix::parseJson(text));
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The fastest of a few bare parses of the text.
double parseMilliseconds(const std::string& text) {
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(matrix::parseJson(text));
    const auto took = millisecondsSince(start);
    best = i == 0 ? took : std::min(best, took);
  }
  return best;
}

void BM_Process(benchmark::State& state, const char* name) {
  const auto text = readFixture(name);
  const double parseMs = parseMilliseconds(text);
  double baseline = 0, peak = 0, held = 0, rss = 0, processMs = 0, inUseBase = 0, inUse = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto account = std::make_unique<Account>();
    // Without this the baseline counts what earlier runs freed, and the
    // answer's memory fits into it unseen.
    matrix::releaseFreedMemory();
    baseline = statusMegabytes("VmRSS");
    inUseBase = inUseMegabytes();
    resetPeak();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    process(*account, text);
    processMs += millisecondsSince(start);

    state.PauseTiming();
    peak = statusMegabytes("VmHWM");
    matrix::releaseFreedMemory();
    held = statusMegabytes("VmRSS");
    inUse = inUseMegabytes();
    rss = held;
    account.reset();
    state.ResumeTiming();
  }
  // The target: at most 3 times the parse.
  state.counters["x_parse"] = processMs / static_cast<double>(state.iterations()) / parseMs;
  state.counters["peak_MB"] = peak - baseline;
  state.counters["held_MB"] = held - baseline;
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
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Parse, limit50, "sync-heavy-limit50.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, limit50, "sync-heavy-limit50.json")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
