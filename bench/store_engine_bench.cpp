// What the store engine and the encryption cost over a bare SQLite insert
// loop: 10,000 events written in one transaction, then read back one key at a
// time with a cold cache. The bare loop stores and reads the same rows in the
// same table layout, and encodes and decodes the same JSON, without the
// engine (no boxes, batches, coroutines or caches). The bare loop with the
// key shows how much of the engine's encrypted time is the cipher's own.
//
// Every database, bare or engine, plain or keyed, is set up as the engine
// sets up an account's: WAL mode, synchronous = NORMAL, incremental
// auto_vacuum and (keyed) 4 KB cipher pages. Every benchmark runs the same
// number of rounds, and each write round fills a new, empty database.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using matrix::Box;
using matrix::BoxCollection;
using matrix::JsonMap;
using matrix::SqliteDatabase;
using tandrel::async::Future;

constexpr int kEvents = 10'000;
constexpr int kRounds = 5;
const std::string kKey = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";

template <class T>
T finish(Future<T> future) {
  tandrel::async::drainMicrotasks();
  return future.get();
}

struct Events {
  Events() {
    for (int i = 0; i < kEvents; ++i) {
      keys.push_back("!room:example.org|$event" + std::to_string(i));
      values.push_back(nlohmann::json{
          {"event_id", "$event" + std::to_string(i)},
          {"type", "m.room.message"},
          {"sender", "@alice:example.org"},
          {"room_id", "!room:example.org"},
          {"origin_server_ts", 1700000000000 + i},
          {"status", 2},
          {"content", {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}}},
          {"unsigned", {{"age", 1234}}}});
    }
  }
  std::vector<std::string> keys;
  std::vector<nlohmann::json> values;
};

const Events& events() {
  static const Events instance;
  return instance;
}

// The bare loop over the SQLite API.
class BareTable {
 public:
  BareTable(const std::string& path, bool encrypted) {
    check(sqlite3_open(path.c_str(), &db_));
    if (encrypted) {
      check(sqlite3_key(db_, kKey.data(), static_cast<int>(kKey.size())));
      exec("PRAGMA cipher_page_size = 4096");
    }
    exec("PRAGMA auto_vacuum = 2");
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    exec("CREATE TABLE IF NOT EXISTS box_events (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
    check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO box_events (k, v) VALUES (?, ?)", -1,
                             &insert_, nullptr));
    check(sqlite3_prepare_v2(db_, "SELECT v FROM box_events WHERE k = ?", -1, &select_, nullptr));
  }
  ~BareTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }

  void writeAll() {
    const auto& all = events();
    exec("BEGIN IMMEDIATE");
    for (int i = 0; i < kEvents; ++i) {
      const auto text = all.values[i].dump();
      sqlite3_bind_text(insert_, 1, all.keys[i].data(), static_cast<int>(all.keys[i].size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }

  nlohmann::json read(const std::string& key) {
    sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    nlohmann::json value;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
      value = nlohmann::json::parse(text, text + sqlite3_column_bytes(select_, 0));
    }
    sqlite3_reset(select_);
    return value;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

class EngineTable {
 public:
  EngineTable(const std::string& path, bool encrypted) {
    if (encrypted) {
      matrix::SqliteEncryptionHelper helper(path, kKey);
      database_ =
          SqliteDatabase::open(path, [&](SqliteDatabase& db) { helper.applyPragmaKey(db); });
    } else {
      // What the key helper sets up on a keyed database.
      database_ = SqliteDatabase::open(path, [](SqliteDatabase& db) {
        db.execute("PRAGMA auto_vacuum = 2");
        db.execute("VACUUM");
      });
    }
    collection = finish(BoxCollection::open({"box_events"}, database_));
    box = collection->openBox<JsonMap>("box_events");
  }

  static Future<void> putAll(std::shared_ptr<Box<JsonMap>> box) {
    const auto& all = events();
    for (int i = 0; i < kEvents; ++i) co_await box->put(all.keys[i], all.values[i]);
  }

  void writeAll() {
    auto target = box;
    auto done = collection->transaction([target] { return putAll(target); });
    finish(std::move(done));
  }

  std::shared_ptr<BoxCollection> collection;
  std::shared_ptr<Box<JsonMap>> box;

 private:
  std::shared_ptr<SqliteDatabase> database_;
};

void BM_Write10000Events_BareSqlite(benchmark::State& state) {
  bench::TempFolder folder;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      BareTable table(folder.file(("bare" + std::to_string(round++) + ".sqlite").c_str()),
                      state.range(0) != 0);
      state.ResumeTiming();
      table.writeAll();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Write10000Events_BareSqlite)
    ->ArgName("encrypted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

void BM_Write10000Events_Engine(benchmark::State& state) {
  bench::TempFolder folder;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      EngineTable table(folder.file(("engine" + std::to_string(round++) + ".sqlite").c_str()),
                        state.range(0) != 0);
      state.ResumeTiming();
      table.writeAll();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Write10000Events_Engine)
    ->ArgName("encrypted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

void BM_Read10000EventsByKey_BareSqlite(benchmark::State& state) {
  bench::TempFolder folder;
  BareTable table(folder.file("bare.sqlite"), state.range(0) != 0);
  table.writeAll();
  for (auto _ : state) {
    for (const auto& key : events().keys) benchmark::DoNotOptimize(table.read(key));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Read10000EventsByKey_BareSqlite)
    ->ArgName("encrypted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

// Each round starts with a cold cache, so every read goes to the table.
void BM_Read10000EventsByKey_Engine(benchmark::State& state) {
  bench::TempFolder folder;
  EngineTable table(folder.file("engine.sqlite"), state.range(0) != 0);
  table.writeAll();
  for (auto _ : state) {
    table.box->clearQuickAccessCache();
    for (const auto& key : events().keys) benchmark::DoNotOptimize(finish(table.box->get(key)));
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Read10000EventsByKey_Engine)
    ->ArgName("encrypted")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
