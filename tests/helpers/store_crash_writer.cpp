// Writes to a store until its parent kills it: a few committed transactions,
// then one large transaction that stops in the middle of its commit, after
// SQLite has begun to write its pages to the write-ahead log, and says so on
// a pipe.
//
//   store_crash_writer <database> <key or "-"> <pipe fd>

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using tandrel::async::Future;

constexpr int kEarlyTransactions = 3;
constexpr int kRowsPerEarlyTransaction = 100;
constexpr int kLargeTransactionRows = 20000;
// The commit stops at this write of the large transaction.
constexpr int kStopAtWrite = 15000;

template <class T>
T finish(Future<T>& future) {
  tandrel::async::drainMicrotasks();
  while (!future.isDone()) {
    g_main_context_iteration(nullptr, TRUE);
    tandrel::async::drainMicrotasks();
  }
  return future.get();
}
template <class T>
T finish(Future<T>&& future) {
  return finish(future);
}

Future<void> writeRows(std::shared_ptr<matrix::Box<std::string>> box, std::string prefix, int count,
                       std::string value) {
  for (int i = 0; i < count; ++i) co_await box->put(prefix + std::to_string(i), value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> <key or -> <pipe fd>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string key = argv[2];
  const int pipe = std::atoi(argv[3]);

  std::shared_ptr<matrix::SqliteDatabase> database;
  if (key == "-") {
    database = matrix::SqliteDatabase::open(path);
  } else {
    matrix::SqliteEncryptionHelper helper(path, key);
    database = matrix::SqliteDatabase::open(
        path, [&](matrix::SqliteDatabase& db) { helper.applyPragmaKey(db); });
  }
  auto collection = finish(matrix::BoxCollection::open({"box_events"}, database));
  auto box = collection->openBox<std::string>("box_events");

  for (int t = 0; t < kEarlyTransactions; ++t) {
    auto done = collection->transaction([box, t] {
      return writeRows(box, "early-" + std::to_string(t) + "-", kRowsPerEarlyTransaction,
                       "committed");
    });
    finish(done);
  }

  // A small page cache makes SQLite write the large transaction's pages into
  // the write-ahead log long before the commit ends.
  database->execute("PRAGMA cache_size = 8");
  int writes = 0;
  database->setStatementObserver([&](std::string_view sql) {
    if (!sql.starts_with("INSERT INTO")) return;
    if (++writes < kStopAtWrite) return;
    const char signal = 'k';
    if (::write(pipe, &signal, 1) != 1) std::_Exit(4);
    for (;;) ::pause();
  });
  auto large = collection->transaction([box] {
    return writeRows(box, "interrupted-", kLargeTransactionRows, std::string(400, 'x'));
  });
  finish(large);
  // Never reached while the parent does its part.
  return 3;
}
