// Restoring the room list at start: getRoomList over an encrypted store that
// holds the 500 joined rooms and 20 invites of the large sync fixture, written
// through storeRoomUpdate and storeEventUpdate, against reading the same rows
// of the same file (rooms, receipts, important state, room account data) with
// bare SQLite calls that also decode each row's JSON. The cold start opens
// the file as the app does (key, store, room list), beside a bare open and
// read of the same rows, keyed raw as the store is and, for comparison,
// through the passphrase form older releases used.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using bench::finish;
using tandrel::async::Future;

const std::string kKey = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";

// A room's receipts as a plain merge of its "m.receipt" contents.
matrix::LatestReceiptState receiptsOf(const matrix::JoinedRoomUpdate& update) {
  matrix::LatestReceiptState state;
  if (!update.ephemeral) return state;
  for (const auto& event : *update.ephemeral) {
    if (event.type != "m.receipt") continue;
    const auto content = matrix::ReceiptEventContent::fromJson(event.content);
    for (const auto& [eventId, byType] : content.receipts) {
      for (const auto& [type, byUser] : byType) {
        for (const auto& [user, data] : byUser) state.global.others[user] = {eventId, data.ts};
      }
    }
  }
  return state;
}

Future<void> fill(std::shared_ptr<matrix::Client> client,
                  std::shared_ptr<matrix::SyncUpdate> sync) {
  auto& storage = client->roomStorage();
  using matrix::EventUpdateType;
  for (const auto& [id, update] : *sync->rooms->join) {
    auto room = std::make_shared<matrix::Room>(id, *client);
    std::optional<matrix::Event> last;
    if (update.timeline && update.timeline->events) {
      for (const auto& event : *update.timeline->events) {
        if (client->isRoomPreviewLastEvent(event.type))
          last = matrix::Event::fromMatrixEvent(event, room);
      }
    }
    co_await storage.storeRoomUpdate(id, update, last, *client);
    for (const auto& event : update.state.value_or(std::vector<matrix::MatrixEvent>{})) {
      co_await storage.storeEventUpdate(id, std::make_shared<matrix::MatrixEvent>(event),
                                        EventUpdateType::state, *client);
    }
    if (update.timeline && update.timeline->events) {
      for (const auto& event : *update.timeline->events) {
        co_await storage.storeEventUpdate(id, std::make_shared<matrix::MatrixEvent>(event),
                                          EventUpdateType::timeline, *client);
      }
    }
    for (const auto& data : update.accountData.value_or(std::vector<matrix::BasicEvent>{})) {
      co_await storage.storeRoomAccountData(id, data);
    }
    co_await storage.storeLatestReceiptState(id, receiptsOf(update));
  }
  for (const auto& [id, update] : *sync->rooms->invite) {
    co_await storage.storeRoomUpdate(id, update, std::nullopt, *client);
    for (const auto& event : update.inviteState.value_or(matrix::StrippedStateList{})) {
      co_await storage.storeEventUpdate(id, std::make_shared<matrix::StrippedStateEvent>(*event),
                                        EventUpdateType::inviteState, *client);
    }
  }
}

struct Account : bench::Account {
  Account() : bench::Account(kKey) {
    auto sync = std::make_shared<matrix::SyncUpdate>(matrix::record::read<matrix::SyncUpdate>(
        bench::readFixtureJson("sync-heavy-limit10.json")));
    auto target = client;
    auto done = store->transaction([target, sync] { return fill(target, sync); });
    finish(std::move(done));
    rooms = finish(client->roomStorage().getRoomList(*client)).size();
  }

  std::size_t rooms = 0;
};

// Made once for every benchmark here and kept until exit: closing the store
// would turn the main loop while the process ends.
Account& account() {
  static auto* instance = new Account();
  return *instance;
}

void BM_GetRoomList(benchmark::State& state) {
  auto& a = account();
  for (auto _ : state) {
    auto rooms = finish(a.client->roomStorage().getRoomList(*a.client));
    benchmark::DoNotOptimize(rooms);
  }
  state.counters["rooms"] = static_cast<double>(a.rooms);
}
BENCHMARK(BM_GetRoomList)->Unit(benchmark::kMillisecond);

// The raw key the store is keyed with.
const std::string& rawKey() {
  static const auto key = *matrix::SqliteEncryptionHelper::rawKeyOf(kKey);
  return key;
}

sqlite3* openBare(const std::string& path, const std::string& key,
                  int flags = SQLITE_OPEN_READONLY) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the store");
  }
  return db;
}

// Reads the rows the room list is made of, decoding each row's JSON.
class BareRows {
 public:
  explicit BareRows(sqlite3* db) {
    for (const auto* table :
         {"box_rooms", "box_read_receipts", "box_preload_room_states", "box_room_account_data"}) {
      sqlite3_stmt* statement = nullptr;
      const auto sql = std::string("SELECT k, v FROM ") + table;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
      statements_.push_back(statement);
    }
  }
  ~BareRows() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
  }
  BareRows(const BareRows&) = delete;
  BareRows& operator=(const BareRows&) = delete;

  // Kept, the rows live until the round ends, as a restored room list does.
  std::size_t read(bool keep) {
    std::vector<std::pair<std::string, nlohmann::json>> rows;
    std::size_t count = 0;
    for (auto* statement : statements_) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        auto value = nlohmann::json::parse(text, text + sqlite3_column_bytes(statement, 1));
        if (keep) {
          rows.emplace_back(key, std::move(value));
        } else {
          benchmark::DoNotOptimize(key);
          benchmark::DoNotOptimize(value);
        }
        ++count;
      }
      sqlite3_reset(statement);
    }
    benchmark::DoNotOptimize(rows);
    return count;
  }

 private:
  std::vector<sqlite3_stmt*> statements_;
};

void BM_BareSqliteRows(benchmark::State& state) {
  auto& a = account();
  sqlite3* db = openBare(a.folder.file("account.sqlite"), rawKey());
  std::size_t count = 0;
  {
    BareRows rows(db);
    const bool keep = state.range(0) != 0;
    for (auto _ : state) count = rows.read(keep);
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(count);
}
// 1: the rows are kept until the round ends; 0: each is dropped once decoded.
BENCHMARK(BM_BareSqliteRows)->ArgName("keep")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Opening the account's file as the app does at start: the key, the store
// (tables, version) and the room list.
void BM_ColdStart(benchmark::State& state) {
  auto& a = account();
  const auto path = a.folder.file("account.sqlite");
  std::size_t rooms = 0;
  for (auto _ : state) {
    matrix::SqliteEncryptionHelper helper(path, kKey);
    auto sqlite = matrix::SqliteDatabase::open(
        path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); });
    auto store = finish(matrix::MatrixSdkDatabase::init("cold", sqlite));
    auto client = std::make_shared<matrix::Client>("cold", store);
    rooms = finish(client->roomStorage().getRoomList(*client)).size();
    client.reset();
    finish(store->close());
  }
  state.counters["rooms"] = static_cast<double>(rooms);
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond);

// The same file opened and its room-list rows read with bare calls: 0 with
// the raw key, 1 through the passphrase form (a copy keyed so).
void BM_ColdBareOpenAndRead(benchmark::State& state) {
  auto& a = account();
  auto path = a.folder.file("account.sqlite");
  std::string key = rawKey();
  if (state.range(0) != 0) {
    const auto copy = a.folder.file("derived.sqlite");
    if (!std::filesystem::exists(copy)) {
      sqlite3* db = openBare(path, rawKey(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      const auto sql = "ATTACH DATABASE '" + copy + "' AS derived KEY '" + kKey +
                       "'; PRAGMA derived.cipher_page_size = 4096;"
                       " SELECT sqlcipher_export('derived'); DETACH DATABASE derived;";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
      sqlite3_close(db);
    }
    path = copy;
    key = kKey;
  }
  std::size_t count = 0;
  for (auto _ : state) {
    sqlite3* db = openBare(path, key);
    {
      BareRows rows(db);
      count = rows.read(true);
    }
    sqlite3_close(db);
  }
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_ColdBareOpenAndRead)->ArgName("derived")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
