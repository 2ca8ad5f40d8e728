// Batch writes in one transaction and reads through the quick-access cache.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <filesystem>
#include <string>

#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using matrix::Box;
using matrix::BoxCollection;
using matrix::JsonMap;
using matrix::SqliteDatabase;
using tandrel::async::Future;

// Store work that never waits completes at once; drain what it queued.
template <class T>
T finish(Future<T> future) {
  // No main loop runs here: a future that still waits for one after the drain would not be
  // finished when get() reads it.
  tandrel::async::drainMicrotasks();
  return future.get();
}

// A box in a new database file inside a temporary folder of its own, so each call of a benchmark
// function starts empty.
class Store {
 public:
  Store() {
    gchar* made = g_dir_make_tmp("tandrel-bench-XXXXXX", nullptr);
    dir_ = made;
    g_free(made);
    database_ = SqliteDatabase::open((dir_ / "bench.sqlite").string());
    collection = finish(BoxCollection::open({"box_events"}, database_));
    events = collection->openBox<JsonMap>("box_events");
  }
  ~Store() {
    // Released from the box down to the database, and before the folder goes: left to the members'
    // own destruction, these pointers would outlive the files.
    events.reset();
    collection.reset();
    database_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<BoxCollection> collection;
  std::shared_ptr<Box<JsonMap>> events;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<SqliteDatabase> database_;
};

nlohmann::json sampleEvent(int i) {
  return {{"event_id", "$event" + std::to_string(i)},
          {"type", "m.room.message"},
          {"sender", "@alice:example.org"},
          {"origin_server_ts", 1700000000000 + i},
          {"content", {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}}}};
}

void BM_BatchWrite(benchmark::State& state) {
  Store store;
  const auto count = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    auto box = store.events;
    // Gives every round new keys, so it inserts instead of overwriting. With a count of 100, round
    // 0 writes events 0 to 99 and round 1 writes 100 to 199; the table therefore grows during the
    // run.
    const int base = round++ * count;
    // This lambda is a coroutine, so its captures live in the closure and not in the coroutine
    // frame. The closure written here lasts until finish returns, at the end of the full
    // statement.
    finish(store.collection->transaction([box, base, count]() -> Future<void> {
      for (int i = 0; i < count; ++i) {
        co_await box->put("!room:example.org|$event" + std::to_string(base + i), sampleEvent(i));
      }
    }));
  }
  // Counts events rather than transactions, which makes the rates for 1, 100 and 1000 comparable.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BatchWrite)->Arg(1)->Arg(100)->Arg(1000);

void BM_CachedGet(benchmark::State& state) {
  Store store;
  // Written once before the loop, so only reads are timed.
  finish(store.events->put("!room:example.org|$event", sampleEvent(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(finish(store.events->get("!room:example.org|$event")));
  }
}
BENCHMARK(BM_CachedGet);

void BM_UncachedGet(benchmark::State& state) {
  Store store;
  finish(store.events->put("!room:example.org|$event", sampleEvent(1)));
  for (auto _ : state) {
    // Clearing is part of the timed loop, so its cost is included in the result.
    store.events->clearQuickAccessCache();
    benchmark::DoNotOptimize(finish(store.events->get("!room:example.org|$event")));
  }
}
BENCHMARK(BM_UncachedGet);

void BM_GetAllCached(benchmark::State& state) {
  Store store;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("!room:example.org|$event" + std::to_string(i));
    // Each event is written by its own put, outside the timing; the loop then asks for all 1000
    // keys in one call.
    finish(store.events->put(keys.back(), sampleEvent(i)));
  }
  for (auto _ : state) benchmark::DoNotOptimize(finish(store.events->getAll(keys)));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetAllCached);

}  // namespace
