#include <benchmark/benchmark.h>

#include "matrix/src/utils/async/async.hpp"

namespace {

using tandrel::async::Completer;
using tandrel::async::Future;

Future<int> leaf(int n) { co_return n; }

Future<int> chain(int depth) {
  if (depth == 0) co_return co_await leaf(1);
  co_return 1 + co_await chain(depth - 1);
}

// A coroutine that completes at once, awaited by another.
void BM_ReadyFutureAwait(benchmark::State& state) {
  for (auto _ : state) {
    auto f = chain(0);
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_ReadyFutureAwait);

// Ten nested coroutines.
void BM_NestedAwait(benchmark::State& state) {
  for (auto _ : state) {
    auto f = chain(10);
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_NestedAwait);

// A suspended awaiter resumed through the microtask queue.
void BM_SuspendAndResume(benchmark::State& state) {
  auto waiter = [](Future<int> source) -> Future<int> { co_return co_await source + 1; };
  for (auto _ : state) {
    Completer<int> completer;
    auto f = waiter(completer.future());
    completer.complete(1);
    tandrel::async::drainMicrotasks();
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_SuspendAndResume);

}  // namespace
