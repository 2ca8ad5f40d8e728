#include "matrix/src/database/box_collection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "matrix/src/utils/run_in_root.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = SqliteDatabase::open(dir.file("transactions.sqlite"));
    collection = runUntilComplete(BoxCollection::open({"box_a", "box_b"}, database));
    box = collection->openBox<std::string>("box_a");
    other = collection->openBox<std::string>("box_b");
  }

  // What the table really holds, past every cache.
  std::optional<std::string> stored(const std::string& key, const std::string& table = "box_a") {
    const auto rows = database->query("SELECT v FROM " + table + " WHERE k = ?", {key}).rows;
    if (rows.empty()) return std::nullopt;
    return std::get<std::string>(rows[0][0]);
  }

  TempDir dir;
  std::shared_ptr<SqliteDatabase> database;
  std::shared_ptr<BoxCollection> collection;
  std::shared_ptr<Box<std::string>> box;
  std::shared_ptr<Box<std::string>> other;
};

TEST_F(TransactionTest, WritesAreCommittedTogetherWhenTheActionEnds) {
  Completer<void> proceed;
  std::optional<std::string> readInside;
  auto done = collection->transaction([&]() -> Future<void> {
    co_await box->put("a", "1");
    co_await other->put("b", "2");
    co_await box->deleteKey("gone");
    readInside = co_await box->get("a");
    co_await proceed.future();
  });
  pumpEventQueue();
  EXPECT_FALSE(done.isDone());
  EXPECT_EQ(stored("a"), std::nullopt);
  // The transaction reads its own value; work outside it what is committed.
  EXPECT_EQ(readInside, "1");
  EXPECT_EQ(runUntilComplete(box->get("a")), std::nullopt);
  EXPECT_TRUE(runUntilComplete(box->getAllKeys()).empty());

  proceed.complete();
  runUntilComplete(done);
  EXPECT_EQ(stored("a"), "1");
  EXPECT_EQ(stored("b", "box_b"), "2");
  EXPECT_EQ(runUntilComplete(box->get("a")), "1");
}

// The pages a large batch wrote would stay in the cache among everything
// the batch allocated; a small batch keeps its cache.
TEST_F(TransactionTest, ALargeBatchLeavesThePageCacheEmpty) {
  for (const std::size_t puts : {std::size_t{10}, BoxCollection::kLargeBatch}) {
    SCOPED_TRACE(puts);
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < puts; ++i) {
        co_await box->put(std::to_string(puts) + "/" + std::to_string(i), std::string(200, 'x'));
      }
    }));
    // At most the page SQLite keeps for the schema.
    EXPECT_EQ(database->pageCacheBytes() <= 8192, puts == BoxCollection::kLargeBatch)
        << database->pageCacheBytes();
    EXPECT_EQ(stored(std::to_string(puts) + "/" + std::to_string(puts - 1)), std::string(200, 'x'));
  }
}

// A large commit leaves copying its write-ahead log into the file for a
// moment later; until then the log alone holds the rows, and a crash loses
// none of them. While such a checkpoint is pending, any other commit that
// leaves the log long checkpoints on the spot, so the log never holds more
// than one large batch beyond SQLite's own bound.
TEST_F(TransactionTest, ALargeCommitCheckpointsAMomentLaterAndLosesNothingMeanwhile) {
  tandrel::async::ScopedFakeClock clock;
  // SQLite's bound, small enough for the batches below to pass it.
  database->execute("PRAGMA wal_autocheckpoint = 10");
  const auto path = dir.file("transactions.sqlite");
  const auto fileSize = [&] { return std::filesystem::file_size(path); };
  const auto rowCount = [](SqliteDatabase& db) {
    return std::get<std::int64_t>(db.query("SELECT count(*) FROM box_a").rows.at(0).at(0));
  };
  const auto putMany = [&](const std::string& prefix, std::size_t count) {
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < count; ++i) {
        co_await box->put(prefix + std::to_string(i), std::string(200, 'x'));
      }
    }));
  };
  constexpr auto kLarge = BoxCollection::kLargeBatch;
  // Some 50 pages.
  constexpr std::uintmax_t kBatchBytes = kLarge * 200;

  auto size = fileSize();
  putMany("a", kLarge);
  EXPECT_EQ(fileSize(), size);
  EXPECT_EQ(std::get<std::int64_t>(database->query("PRAGMA wal_autocheckpoint").rows.at(0).at(0)),
            10);
  {
    // The files as a crash now would leave them.
    const auto copy = dir.file("crashed.sqlite");
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path + "-wal", copy + "-wal");
    auto crashed = SqliteDatabase::open(copy);
    EXPECT_EQ(rowCount(*crashed), static_cast<std::int64_t>(kLarge));
  }
  clock->advance(BoxCollection::kCheckpointDelay);
  EXPECT_GT(fileSize(), size + kBatchBytes);

  // One pending at a time: the next large commit checkpoints at once.
  size = fileSize();
  putMany("b", kLarge);
  EXPECT_EQ(fileSize(), size);
  putMany("c", kLarge);
  EXPECT_GT(fileSize(), size + 2 * kBatchBytes);
  clock->advance(BoxCollection::kCheckpointDelay);

  // So does a small commit after a large one.
  size = fileSize();
  putMany("d", kLarge);
  EXPECT_EQ(fileSize(), size);
  putMany("e", 1);
  EXPECT_GT(fileSize(), size + kBatchBytes);
  clock->advance(BoxCollection::kCheckpointDelay);

  runUntilComplete(collection->close());
  auto reopened = SqliteDatabase::open(path);
  EXPECT_EQ(rowCount(*reopened), static_cast<std::int64_t>(4 * kLarge + 1));
}

TEST_F(TransactionTest, DeletedKeyReadsAbsentFromCacheButGetAllValuesStillSeesTheRow) {
  runUntilComplete(box->put("k", "v"));
  Completer<void> proceed;
  std::optional<std::string> fromCache = "unset";
  std::size_t rowsSeen = 0;
  auto done = collection->transaction([&]() -> Future<void> {
    co_await box->deleteKey("k");
    fromCache = co_await box->get("k");
    rowsSeen = (co_await box->getAllValues()).size();
  });
  runUntilComplete(done);
  EXPECT_EQ(fromCache, std::nullopt);
  EXPECT_EQ(rowsSeen, 1u);
  EXPECT_EQ(stored("k"), std::nullopt);
}

TEST_F(TransactionTest, AFailedActionDropsItsWritesAndTheCacheForgetsThem) {
  runUntilComplete(box->put("kept", "before"));
  auto done = collection->transaction([&]() -> Future<void> {
    co_await box->put("kept", "changed");
    co_await box->put("new", "value");
    throw std::runtime_error("action failed");
  });
  EXPECT_THROW(runUntilComplete(done), std::runtime_error);
  EXPECT_EQ(stored("kept"), "before");
  EXPECT_EQ(stored("new"), std::nullopt);
  EXPECT_EQ(runUntilComplete(box->get("kept")), "before");
  EXPECT_EQ(runUntilComplete(box->get("new")), std::nullopt);

  // With no transaction open, a write goes straight to the table.
  runUntilComplete(box->put("after", "direct"));
  EXPECT_EQ(stored("after"), "direct");
}

// Only the last write of a key in a transaction reaches the table; an
// emptying of the table keeps its place among the writes.
TEST_F(TransactionTest, OnlyTheLastWriteOfEachKeyRunsAtTheCommit) {
  runUntilComplete(box->put("cleared", "old"));
  std::vector<std::string> writes;
  database->setStatementObserver([&](std::string_view sql) {
    if (sql.starts_with("INSERT") || sql.starts_with("DELETE")) writes.emplace_back(sql);
  });
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await box->put("cleared", "new");
    co_await box->clear();
    for (int i = 0; i < 50; ++i) co_await box->put("list", std::to_string(i));
    co_await box->put("gone", "x");
    co_await box->deleteKey("gone");
    co_await box->put("after", "1");
    co_await box->put("after", "2");
  }));
  database->setStatementObserver(nullptr);
  // A put is a DELETE and an INSERT: "cleared", "list" and "after" once
  // each, the emptying, and the delete of "gone".
  EXPECT_EQ(writes.size(), 8u);
  EXPECT_EQ(stored("cleared"), std::nullopt);
  EXPECT_EQ(stored("list"), "49");
  EXPECT_EQ(stored("gone"), std::nullopt);
  EXPECT_EQ(stored("after"), "2");
  EXPECT_EQ(runUntilComplete(box->getAllKeys()), (std::vector<std::string>{"list", "after"}));
}

TEST_F(TransactionTest, AFailedCommitFailsTheCallerAndWritesNothing) {
  auto done = collection->transaction([&]() -> Future<void> {
    co_await box->put("a", "1");
    // Gone before the commit: the batch cannot apply.
    database->execute("DROP TABLE box_b");
    co_await other->put("b", "2");
  });
  EXPECT_THROW(runUntilComplete(done), SqliteException);
  EXPECT_EQ(stored("a"), std::nullopt);
  EXPECT_EQ(runUntilComplete(box->get("a")), std::nullopt);
}

// What it waited for will never come: the action fails with the abandoned
// future, and the transaction with it.
TEST_F(TransactionTest, AnAbandonedTransactionLeavesTheStoreUsableAndNothingOfItsWrites) {
  runUntilComplete(box->put("kept", "before"));
  std::optional<Completer<void>> neverCompleted(std::in_place);
  auto abandoned = collection->transaction([&]() -> Future<void> {
    co_await box->put("kept", "changed");
    co_await box->put("lost", "value");
    co_await neverCompleted->future();
  });
  pumpEventQueue();
  auto queued = collection->transaction([&]() -> Future<void> { co_await other->put("b", "1"); });
  pumpEventQueue();
  EXPECT_FALSE(queued.isDone());

  neverCompleted.reset();
  runUntilComplete(queued, std::chrono::seconds(5));
  EXPECT_THROW(runUntilComplete(abandoned), tandrel::async::AbandonedException);
  EXPECT_EQ(stored("b", "box_b"), "1");
  EXPECT_EQ(stored("kept"), "before");
  EXPECT_EQ(stored("lost"), std::nullopt);
  EXPECT_EQ(runUntilComplete(box->get("kept")), "before");
  EXPECT_EQ(runUntilComplete(box->get("lost")), std::nullopt);

  // Later transactions and writes outside them work as before.
  auto later = collection->transaction([&]() -> Future<void> { co_await box->put("later", "1"); });
  runUntilComplete(later, std::chrono::seconds(5));
  runUntilComplete(box->put("direct", "2"));
  EXPECT_EQ(stored("later"), "1");
  EXPECT_EQ(stored("direct"), "2");
}

// After clear() the table still holds its rows until the commit; reads in
// between must not bring them back into the caches.
TEST_F(TransactionTest, ReadsAfterAClearInTheTransactionSeeNoOldRowsBeforeOrAfterTheCommit) {
  for (const bool warmCache : {false, true}) {
    SCOPED_TRACE(warmCache ? "warm cache" : "cold cache");
    runUntilComplete(box->put("a", "1"));
    runUntilComplete(box->put("b", "2"));
    box->clearQuickAccessCache();
    if (warmCache) {
      EXPECT_EQ(runUntilComplete(box->getAllKeys()).size(), 2u);
      EXPECT_EQ(runUntilComplete(box->get("a")), "1");
    }
    auto done = collection->transaction([&]() -> Future<void> {
      co_await box->clear();
      EXPECT_EQ(co_await box->get("a"), std::nullopt);
      EXPECT_EQ(co_await box->getAll({"a", "b"}),
                (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
      EXPECT_TRUE((co_await box->getAllKeys()).empty());
      co_await box->put("b", "3");
      EXPECT_EQ(co_await box->getAllKeys(), std::vector<std::string>{"b"});
      EXPECT_EQ(co_await box->getAll({"a", "b"}),
                (std::vector<std::optional<std::string>>{std::nullopt, "3"}));
    });
    runUntilComplete(done);
    EXPECT_EQ(runUntilComplete(box->get("a")), std::nullopt);
    EXPECT_EQ(runUntilComplete(box->get("b")), "3");
    EXPECT_EQ(runUntilComplete(box->getAllKeys()), std::vector<std::string>{"b"});
    EXPECT_EQ(stored("a"), std::nullopt);
    runUntilComplete(box->clear());
  }
}

// A bounded cache may drop what it read, never what the running transaction
// wrote: the table does not have it yet.
TEST_F(TransactionTest, ABoundedCacheKeepsUncommittedWritesPastItsBound) {
  runUntilComplete(box->put("a", "old"));
  box->limitCache(2);
  auto done = collection->transaction([&]() -> Future<void> {
    co_await box->put("a", "new");
    for (int i = 0; i < 5; ++i) {
      co_await box->put("w" + std::to_string(i), "x");
      co_await box->get("r" + std::to_string(i));
    }
    EXPECT_EQ(co_await box->get("a"), "new");
  });
  runUntilComplete(done);
  EXPECT_LE(box->cachedValueCount(), 2u);
  EXPECT_EQ(runUntilComplete(box->get("a")), "new");
  EXPECT_EQ(runUntilComplete(box->get("w0")), "x");
}

// A committed batch within the bound becomes the most recent cache entries:
// reading its values back needs no statement, and the entries used longest
// ago make room for them.
TEST_F(TransactionTest, ACommittedBatchWithinTheBoundPushesOutTheEntriesUsedLongestAgo) {
  for (const std::string key : {"old1", "old2", "old3"}) runUntilComplete(box->put(key, key));
  box->limitCache(3);
  EXPECT_EQ(runUntilComplete(box->get("old1")), "old1");
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await box->put("w1", "x");
    co_await box->put("w2", "y");
  }));
  EXPECT_EQ(box->cachedValueCount(), 3u);
  std::size_t reads = 0;
  database->setStatementObserver([&](std::string_view sql) { reads += sql.starts_with("SELECT"); });
  EXPECT_EQ(runUntilComplete(box->get("w1")), "x");
  EXPECT_EQ(runUntilComplete(box->get("w2")), "y");
  EXPECT_EQ(runUntilComplete(box->get("old1")), "old1");
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(runUntilComplete(box->get("old2")), "old2");
  EXPECT_EQ(runUntilComplete(box->get("old3")), "old3");
  EXPECT_EQ(reads, 2u);
  database->setStatementObserver(nullptr);
}

TEST_F(TransactionTest, ATransactionStoppedWithItsScopeWritesNothingAndLetsTheNextOneRun) {
  runUntilComplete(box->put("kept", "before"));
  Completer<void> never;
  auto gate = never.future().share();
  Future<void> next;
  {
    tandrel::async::CancellationScope scope;
    scope.spawn([&] {
      return collection->transaction([&]() -> Future<void> {
        co_await box->put("kept", "changed");
        co_await gate;
      });
    });
    // One waiting for its turn under the scope, and one outside it.
    scope.spawn([&] {
      return collection->transaction([&]() -> Future<void> { co_await box->put("stopped", "x"); });
    });
    next = collection->transaction([&]() -> Future<void> { co_await box->put("next", "1"); });
    pumpEventQueue();
    EXPECT_FALSE(next.isDone());
  }
  runUntilComplete(next);
  EXPECT_EQ(stored("kept"), "before");
  EXPECT_EQ(runUntilComplete(box->get("kept")), "before");
  EXPECT_EQ(stored("stopped"), std::nullopt);
  EXPECT_EQ(stored("next"), "1");
}

TEST_F(TransactionTest, NestedTransactionsJoinTheRunningOne) {
  Completer<void> proceed;
  Future<void> inner;
  Future<void> detachedInner;
  auto outer = collection->transaction([&]() -> Future<void> {
    co_await box->put("outer", "1");
    // Awaited from inside, and started without waiting: both join.
    inner = collection->transaction([&]() -> Future<void> { co_await box->put("inner", "2"); });
    co_await inner;
    detachedInner = collection->transaction([&]() -> Future<void> {
      co_await tandrel::async::delay(std::chrono::milliseconds(0));
      co_await box->put("detached", "3");
    });
    co_await proceed.future();
  });
  pumpEventQueue();
  ASSERT_TRUE(inner.valid());
  EXPECT_TRUE(inner.isDone()) << "an inner transaction must not wait for the outer one";
  runUntilComplete(detachedInner);
  EXPECT_EQ(stored("inner"), std::nullopt);
  EXPECT_EQ(stored("detached"), std::nullopt);

  proceed.complete();
  runUntilComplete(outer);
  EXPECT_EQ(stored("outer"), "1");
  EXPECT_EQ(stored("inner"), "2");
  EXPECT_EQ(stored("detached"), "3");
}

TEST_F(TransactionTest, TransactionsRunOneAfterAnotherInTheOrderTheyAsked) {
  std::vector<std::string> log;
  std::vector<Completer<void>> gates(3);
  std::vector<Future<void>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(collection->transaction([&, i]() -> Future<void> {
      log.push_back("start " + std::to_string(i));
      co_await box->put("k", std::to_string(i));
      co_await gates[static_cast<std::size_t>(i)].future();
      log.push_back("end " + std::to_string(i));
    }));
  }
  pumpEventQueue();
  EXPECT_EQ(log, std::vector<std::string>{"start 0"});

  // Released in reverse: the order of running still follows the order of asking.
  gates[2].complete();
  gates[1].complete();
  pumpEventQueue();
  EXPECT_EQ(log, std::vector<std::string>{"start 0"});
  gates[0].complete();
  for (auto& run : runs) runUntilComplete(run);
  EXPECT_EQ(log,
            (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
  EXPECT_EQ(stored("k"), "2");
}

TEST_F(TransactionTest, WorkStartedInTheRootZoneWaitsForTheRunningTransaction) {
  Completer<void> proceed;
  Completer<void> rootDone;
  std::vector<std::string> log;
  auto outer = collection->transaction([&]() -> Future<void> {
    runInRoot([&]() -> Future<void> {
      co_await collection->transaction([&]() -> Future<void> {
        log.push_back("root transaction");
        co_await box->put("root", "x");
      });
      rootDone.complete();
    });
    co_await proceed.future();
    log.push_back("outer ends");
  });
  pumpEventQueue();
  EXPECT_TRUE(log.empty());
  proceed.complete();
  runUntilComplete(rootDone.future());
  runUntilComplete(outer);
  EXPECT_EQ(log, (std::vector<std::string>{"outer ends", "root transaction"}));
  EXPECT_EQ(stored("root"), "x");
}

// Writes of work outside the running transaction (here: started in the root
// zone) are not part of it: they wait for it and are not lost when it fails,
// also when the transaction is large enough to be written as it goes.
TEST_F(TransactionTest, WritesFromOutsideWaitForTheTransactionAndSurviveItsFailure) {
  for (const std::size_t filler : {std::size_t{0}, BoxCollection::kLargeBatch}) {
    SCOPED_TRACE(filler);
    const auto name = [&](const std::string& key) { return key + std::to_string(filler); };
    runUntilComplete(box->put(name("shared"), "before"));
    Completer<void> proceed;
    auto failing = collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < filler; ++i) {
        co_await box->put(name("fill") + "/" + std::to_string(i), "x");
      }
      co_await box->put(name("inside"), "dropped");
      co_await box->put(name("shared"), "uncommitted");
      co_await proceed.future();
      throw std::runtime_error("action failed");
    });
    pumpEventQueue();
    auto outside =
        tandrel::async::Zone::root()->run([&] { return other->put(name("outside"), "kept"); });
    pumpEventQueue();
    EXPECT_FALSE(outside.isDone()) << "waits for the running transaction";
    EXPECT_EQ(stored(name("outside"), "box_b"), std::nullopt);

    proceed.complete();
    EXPECT_THROW(runUntilComplete(failing), std::runtime_error);
    runUntilComplete(outside);
    EXPECT_EQ(stored(name("inside")), std::nullopt);
    EXPECT_EQ(stored(name("fill") + "/0"), std::nullopt);
    EXPECT_EQ(stored(name("outside"), "box_b"), "kept");
    EXPECT_EQ(runUntilComplete(other->get(name("outside"))), "kept");
    // No uncommitted value is read after the failure.
    EXPECT_EQ(runUntilComplete(box->get(name("shared"))), "before");
    EXPECT_EQ(runUntilComplete(box->get(name("inside"))), std::nullopt);
    // Committed, as another connection sees.
    auto reader = SqliteDatabase::open(dir.file("transactions.sqlite"));
    EXPECT_EQ(reader->query("SELECT v FROM box_b WHERE k = ?", {name("outside")}).rows.size(), 1u);
  }
  EXPECT_EQ(runUntilComplete(box->getAllKeys()),
            (std::vector<std::string>{"shared0", "shared1000"}));
}

// A large transaction's writes run on the writer thread as they come; the
// tables end as if every write had waited for the commit: each key's last
// write, emptied tables in their place among the writes, and a box with a
// value still to encode kept in its order. Reads meanwhile see the
// transaction's values.
TEST(LargeTransaction, WrittenAsItGoesItCommitsWhatItsLastWritesSay) {
  TempDir dir;
  auto database = SqliteDatabase::open(dir.file("large.sqlite"));
  auto collection = runUntilComplete(BoxCollection::open({"box_text", "box_lists"}, database));
  auto text = collection->openBox<std::string>("box_text");
  auto lists = collection->openBox<JsonArray>("box_lists");
  runUntilComplete(text->put("cleared", "old"));
  runUntilComplete(lists->put("cleared", nlohmann::json::array({"old"})));
  const auto keys = [&](const std::string& table) {
    std::vector<std::string> found;
    for (const auto& row : database->query("SELECT k FROM " + table + " ORDER BY k").rows) {
      found.push_back(std::get<std::string>(row[0]));
    }
    return found;
  };

  std::int64_t rowsMeanwhile = -1;
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    for (std::size_t i = 0; i < BoxCollection::kLargeBatch; ++i) {
      co_await text->put("fill/" + std::to_string(i), "x");
    }
    co_await text->put("twice", "1");
    co_await text->put("twice", "2");
    EXPECT_EQ(co_await text->get("twice"), "2");
    rowsMeanwhile =
        std::get<std::int64_t>(database->query("SELECT count(*) FROM box_lists").rows.at(0).at(0));
    co_await text->put("gone", "x");
    co_await text->deleteKey("gone");
    co_await text->clear();
    co_await text->put("after clear", "1");
    co_await text->put("twice", "3");
    // The list is encoded at the commit; the emptying and the put after it
    // must not overtake it.
    co_await lists->put("written before the emptying", nlohmann::json::array({1}));
    co_await lists->clear();
    co_await lists->put("last", nlohmann::json::array({2}));
  }));
  EXPECT_EQ(rowsMeanwhile, 1);
  EXPECT_EQ(keys("box_text"), (std::vector<std::string>{"after clear", "twice"}));
  EXPECT_EQ(keys("box_lists"), std::vector<std::string>{"last"});
  EXPECT_EQ(runUntilComplete(text->get("twice")), "3");
  EXPECT_EQ(runUntilComplete(text->get("fill/1")), std::nullopt);
  EXPECT_EQ(runUntilComplete(lists->get("last"))->json(), nlohmann::json::array({2}));
}

// A write that fails on the writer thread fails the commit, and nothing of
// the transaction stays: not even what the loop ran inside it directly.
TEST(LargeTransaction, AWriteFailingOnTheWriterThreadFailsTheCommitAndKeepsNothing) {
  TempDir dir;
  auto database = SqliteDatabase::open(dir.file("large.sqlite"));
  auto collection = runUntilComplete(BoxCollection::open({"box_a", "box_b"}, database));
  auto box = collection->openBox<std::string>("box_a");
  auto other = collection->openBox<std::string>("box_b");
  auto done = collection->transaction([&]() -> Future<void> {
    for (std::size_t i = 0; i < BoxCollection::kLargeBatch; ++i) {
      co_await box->put(std::to_string(i), "x");
    }
    database->execute("DROP TABLE box_b");
    co_await other->put("b", "2");
  });
  EXPECT_THROW(runUntilComplete(done), SqliteException);
  EXPECT_EQ(database->query("SELECT k FROM box_a").rows.size(), 0u);
  EXPECT_EQ(runUntilComplete(box->get("0")), std::nullopt);
  // Back with the rollback.
  runUntilComplete(other->put("b", "later"));
  EXPECT_EQ(runUntilComplete(other->get("b")), "later");
}

// The boxes take a large batch's values as committed while the writer
// thread runs its COMMIT; a COMMIT that fails there leaves none of them in
// the table or the caches, and the dropped endings run instead.
TEST(LargeTransaction, ACommitFailingOnTheWriterThreadLeavesNothingInTheTableOrTheCaches) {
  TempDir dir;
  auto database = SqliteDatabase::open(dir.file("large.sqlite"));
  // A row breaking a deferred constraint fails the COMMIT itself.
  database->execute("PRAGMA foreign_keys = ON");
  database->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  database->execute(
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  auto collection = runUntilComplete(BoxCollection::open({"box_text", "box_lists"}, database));
  auto text = collection->openBox<std::string>("box_text");
  auto lists = collection->openBox<JsonArray>("box_lists");
  runUntilComplete(text->put("kept", "before"));
  runUntilComplete(lists->put("kept", nlohmann::json::array({"before"})));
  std::vector<std::string> endings;
  const auto transaction = [&](bool breakCommit) {
    return collection->transaction([&, breakCommit]() -> Future<void> {
      collection->afterCommit([&] { endings.push_back("committed"); },
                              [&] { endings.push_back("dropped"); });
      for (std::size_t i = 0; i < BoxCollection::kLargeBatch; ++i) {
        co_await text->put("fill/" + std::to_string(i), "x");
      }
      co_await text->put("kept", "changed");
      co_await text->deleteKey("fill/0");
      // Encoded at the commit.
      co_await lists->put("kept", nlohmann::json::array({"changed"}));
      co_await lists->put("new", nlohmann::json::array({1}));
      if (breakCommit) database->execute("INSERT INTO child VALUES (1)");
    });
  };

  // The writer's own page cache size lasts as long as its transaction.
  const auto cacheSize = [&] { return database->query("PRAGMA cache_size").rows.at(0).at(0); };
  database->execute("PRAGMA cache_size = -3000");
  auto failing = transaction(true);
  EXPECT_THROW(runUntilComplete(failing), SqliteException);
  EXPECT_EQ(endings, std::vector<std::string>{"dropped"});
  EXPECT_EQ(cacheSize(), SqlValue(std::int64_t{-3000}));
  EXPECT_EQ(database->query("SELECT k FROM box_text").rows.size(), 1u);
  EXPECT_EQ(database->query("SELECT parent FROM child").rows.size(), 0u);
  EXPECT_EQ(runUntilComplete(text->get("kept")), "before");
  EXPECT_EQ(runUntilComplete(text->get("fill/1")), std::nullopt);
  EXPECT_EQ(runUntilComplete(text->getAllKeys()), std::vector<std::string>{"kept"});
  EXPECT_EQ(runUntilComplete(lists->get("kept"))->json(), nlohmann::json::array({"before"}));
  EXPECT_EQ(runUntilComplete(lists->get("new")), std::nullopt);

  // The same batch without the broken row commits, and the caches show it.
  endings.clear();
  runUntilComplete(transaction(false));
  EXPECT_EQ(endings, std::vector<std::string>{"committed"});
  EXPECT_EQ(cacheSize(), SqlValue(std::int64_t{-3000}));
  EXPECT_EQ(database->query("SELECT k FROM box_text").rows.size(), BoxCollection::kLargeBatch);
  EXPECT_EQ(runUntilComplete(text->get("kept")), "changed");
  EXPECT_EQ(runUntilComplete(text->get("fill/0")), std::nullopt);
  EXPECT_EQ(runUntilComplete(text->get("fill/1")), "x");
  EXPECT_EQ(runUntilComplete(lists->get("kept"))->json(), nlohmann::json::array({"changed"}));
  EXPECT_EQ(runUntilComplete(lists->get("new"))->json(), nlohmann::json::array({1}));
}

// Two writers of one key, one inside a running transaction and one outside
// it: the outside one waits for the commit and then writes in a short
// transaction of its own, so the later write is the one kept, in the table
// and in the caches, whether the running transaction is small or written as
// it goes.
TEST_F(TransactionTest, TheLaterOfTwoWritersOfAKeyWinsWhenOneIsOutsideTheTransaction) {
  for (const std::size_t filler : {std::size_t{0}, BoxCollection::kLargeBatch}) {
    SCOPED_TRACE(filler);
    runUntilComplete(collection->transaction([&]() -> Future<void> { co_await box->clear(); }));
    runUntilComplete(box->put("deleted inside", "x"));
    ASSERT_EQ(runUntilComplete(box->getAllKeys()).size(), 1u);
    Completer<void> proceed;
    auto running = collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < filler; ++i) co_await box->put("fill/" + std::to_string(i), "x");
      co_await box->put("both", "inside");
      co_await box->deleteKey("deleted inside");
      co_await proceed.future();
      co_await box->put("both", "inside again");
    });
    pumpEventQueue();
    const auto outside = [&]() -> Future<void> {
      co_await box->put("both", "outside");
      co_await box->put("deleted inside", "outside");
      co_await box->put("outside only", "outside");
    };
    auto written = tandrel::async::Zone::root()->run(outside);
    pumpEventQueue();
    EXPECT_FALSE(written.isDone());

    proceed.complete();
    runUntilComplete(running);
    runUntilComplete(written);
    for (const std::string key : {"both", "deleted inside", "outside only"}) {
      EXPECT_EQ(stored(key), "outside") << key;
      EXPECT_EQ(runUntilComplete(box->get(key)), "outside") << key;
    }
    std::vector<std::string> tableKeys;
    for (const auto& row : database->query("SELECT k FROM box_a").rows) {
      tableKeys.push_back(std::get<std::string>(row[0]));
    }
    auto cachedKeys = runUntilComplete(box->getAllKeys());
    std::sort(tableKeys.begin(), tableKeys.end());
    std::sort(cachedKeys.begin(), cachedKeys.end());
    EXPECT_EQ(cachedKeys, tableKeys);
  }
}

// A reader outside a running transaction sees what is committed, never a
// value that the transaction's COMMIT, failing, takes back. While a large
// transaction's writer has rows in the table, the reader waits for its end.
TEST_F(TransactionTest, AReaderOutsideSeesOnlyCommittedValuesWhenTheCommitFails) {
  using Seen = std::vector<std::optional<std::string>>;
  for (const std::size_t filler : {std::size_t{0}, BoxCollection::kLargeBatch}) {
    SCOPED_TRACE(filler);
    database->execute("CREATE TABLE IF NOT EXISTS box_b (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
    runUntilComplete(box->put("k", "before"));
    Completer<void> proceed;
    auto failing = collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < filler; ++i) co_await box->put("fill/" + std::to_string(i), "x");
      co_await box->put("k", "uncommitted");
      co_await box->put("new", "uncommitted");
      co_await proceed.future();
      // Gone before the commit: the batch cannot apply.
      database->execute("DROP TABLE box_b");
      co_await other->put("b", "2");
    });
    pumpEventQueue();
    const auto read = [&]() -> Future<Seen> {
      Seen seen;
      seen.push_back(co_await box->get("k"));
      seen.push_back(co_await box->get("new"));
      for (auto& value : co_await box->getAll({"k", "new"})) seen.push_back(std::move(value));
      for (auto& key : co_await box->getAllKeys()) seen.emplace_back(std::move(key));
      for (auto& [key, value] : co_await box->getRange("a", "z")) seen.push_back(std::move(value));
      co_return seen;
    };
    auto reading = tandrel::async::Zone::root()->run(read);
    pumpEventQueue();
    EXPECT_EQ(reading.isDone(), filler == 0);

    proceed.complete();
    EXPECT_THROW(runUntilComplete(failing), SqliteException);
    EXPECT_EQ(runUntilComplete(reading),
              (Seen{"before", std::nullopt, "before", std::nullopt, "k", "before"}));
    EXPECT_EQ(runUntilComplete(box->get("k")), "before");
    EXPECT_EQ(runUntilComplete(box->get("new")), std::nullopt);
  }
}

TEST_F(TransactionTest, TransactionsOfTwoDatabasesNestInEitherOrder) {
  auto secondDatabase = SqliteDatabase::open(dir.file("second.sqlite"));
  auto second = runUntilComplete(BoxCollection::open({"box_a"}, secondDatabase));
  auto secondBox = second->openBox<std::string>("box_a");
  auto done = collection->transaction([&]() -> Future<void> {
    co_await second->transaction([&]() -> Future<void> {
      co_await secondBox->put("k", "second");
      co_await collection->transaction([&]() -> Future<void> { co_await box->put("k", "first"); });
    });
  });
  runUntilComplete(done);
  EXPECT_EQ(stored("k"), "first");
}

TEST_F(TransactionTest, ClearEmptiesEveryTableAndCloseWaitsForTheRunningTransaction) {
  runUntilComplete(box->put("a", "1"));
  runUntilComplete(other->put("b", "2"));
  runUntilComplete(collection->clear());
  EXPECT_EQ(stored("a"), std::nullopt);
  EXPECT_EQ(stored("b", "box_b"), std::nullopt);

  Completer<void> proceed;
  auto running = collection->transaction([&]() -> Future<void> {
    co_await box->put("last", "write");
    co_await proceed.future();
  });
  auto closed = collection->close();
  pumpEventQueue();
  EXPECT_FALSE(closed.isDone());
  proceed.complete();
  runUntilComplete(running);
  runUntilComplete(closed);
  EXPECT_FALSE(database->isOpen());
  auto reopened = SqliteDatabase::open(dir.file("transactions.sqlite"));
  EXPECT_EQ(std::get<std::string>(
                reopened->query("SELECT v FROM box_a WHERE k = 'last'").rows.at(0).at(0)),
            "write");
}

TEST_F(TransactionTest, DeleteDatabaseRemovesTheFile) {
  const auto path = dir.file("transactions.sqlite");
  runUntilComplete(collection->deleteDatabase(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace matrix
