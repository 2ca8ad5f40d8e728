#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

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

template <class T>
Future<T> passUp(Future<T> inner) {
  co_return co_await std::move(inner);
}

// A sync-answer-sized tree handed up through three awaits: moved, so the
// cost does not grow with the tree.
void BM_JsonThroughThreeAwaits(benchmark::State& state) {
  nlohmann::json tree;
  for (std::int64_t room = 0; room < state.range(0); ++room) {
    auto& joined = tree["rooms"]["join"]["!room" + std::to_string(room) + ":x"];
    auto& events = joined["timeline"]["events"];
    for (int i = 0; i < 20; ++i) {
      events.push_back({{"type", "m.room.message"}, {"content", {{"body", "hello"}}}});
    }
  }
  for (auto _ : state) {
    // The tree goes up and comes back, never copied.
    auto f = passUp(passUp(passUp(Future<nlohmann::json>::value(std::move(tree)))));
    tree = f.get();
  }
  if (tree.size() != 1) state.SkipWithError("the tree was lost on the way");
}
BENCHMARK(BM_JsonThroughThreeAwaits)->Arg(10)->Arg(1000);

}  // namespace
