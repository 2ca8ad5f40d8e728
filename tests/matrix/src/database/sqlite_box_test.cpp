#include "matrix/src/database/sqlite_box.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/database/tuple_key.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::async::Future;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = SqliteDatabase::open(dir.file("boxes.sqlite"));
    collection = runUntilComplete(BoxCollection::open(
        {"box_strings", "box_maps", "box_lists", "box_ints", "box_doubles", "box_bools",
         "box_written_once"},
        database));
  }

  // A map box that encodes what a transaction puts at once.
  std::shared_ptr<Box<JsonMap>> writtenOnceBox() {
    auto box = collection->openBox<JsonMap>("box_written_once");
    box->encodeWhenPut();
    return box;
  }

  // What the table really holds, past every cache.
  std::optional<std::string> stored(const std::string& table, const std::string& key) {
    const auto rows = database->query("SELECT v FROM " + table + " WHERE k = ?", {key}).rows;
    if (rows.empty()) return std::nullopt;
    return std::get<std::string>(rows[0][0]);
  }

  // Writes a raw row behind the box's back, so reads show whether they come
  // from the cache or the table.
  void writeRaw(const std::string& table, const std::string& key, SqlValue value) {
    database->execute("INSERT OR REPLACE INTO " + table + " (k, v) VALUES (?, ?)",
                      {key, std::move(value)});
  }

  TempDir dir;
  std::shared_ptr<SqliteDatabase> database;
  std::shared_ptr<BoxCollection> collection;
};

TEST_F(BoxTest, ValuesRoundTripThroughTheirTextForm) {
  auto strings = collection->openBox<std::string>("box_strings");
  auto maps = collection->openBox<JsonMap>("box_maps");
  auto lists = collection->openBox<JsonArray>("box_lists");
  auto ints = collection->openBox<std::int64_t>("box_ints");
  auto doubles = collection->openBox<double>("box_doubles");
  auto bools = collection->openBox<bool>("box_bools");

  runUntilComplete(strings->put("k", "text with \"quotes\""));
  runUntilComplete(maps->put("k", nlohmann::json{{"a", 1}, {"b", {{"c", "d"}}}}));
  runUntilComplete(lists->put("k", nlohmann::json::array({"$1", "$2"})));
  runUntilComplete(ints->put("k", std::int64_t{-9007199254740993}));
  runUntilComplete(doubles->put("k", 0.1));
  runUntilComplete(bools->put("k", true));

  struct Case {
    std::string table;
    std::string text;
  };
  const std::vector<Case> stored = {
      {"box_strings", "text with \"quotes\""},
      {"box_maps", R"({"a":1,"b":{"c":"d"}})"},
      {"box_lists", R"(["$1","$2"])"},
      {"box_ints", "-9007199254740993"},
      {"box_doubles", "0.1"},
      {"box_bools", "true"},
  };
  for (const auto& c : stored) {
    const auto rows = database->query("SELECT v FROM " + c.table + " WHERE k = 'k'").rows;
    ASSERT_EQ(rows.size(), 1u) << c.table;
    EXPECT_EQ(std::get<std::string>(rows[0][0]), c.text) << c.table;
  }

  // Fresh boxes read from the table, not from the cache.
  for (auto* box : std::vector<BoxBase*>{strings.get(), maps.get(), lists.get(), ints.get(),
                                         doubles.get(), bools.get()}) {
    box->clearQuickAccessCache();
  }
  EXPECT_EQ(runUntilComplete(strings->get("k")), "text with \"quotes\"");
  EXPECT_EQ(runUntilComplete(maps->get("k"))->json()["b"]["c"], "d");
  EXPECT_EQ(runUntilComplete(lists->get("k"))->json().size(), 2u);
  EXPECT_EQ(runUntilComplete(ints->get("k")), -9007199254740993);
  EXPECT_EQ(runUntilComplete(doubles->get("k")), 0.1);
  EXPECT_EQ(runUntilComplete(bools->get("k")), true);
}

TEST_F(BoxTest, BooleansAreTrueOnlyForTheExactText) {
  auto bools = collection->openBox<bool>("box_bools");
  struct Case {
    std::string text;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"true", true}, {"false", false}, {"TRUE", false}, {"1", false}, {"true ", false}}) {
    writeRaw("box_bools", c.text, c.text);
    EXPECT_EQ(runUntilComplete(bools->get(c.text)), c.expected) << c.text;
  }
}

TEST_F(BoxTest, ReadingAValueThatIsNotTextFails) {
  auto strings = collection->openBox<std::string>("box_strings");
  // The column's text affinity turns numbers into text; blobs stay blobs.
  writeRaw("box_strings", "blob", std::vector<std::uint8_t>{1, 2});
  writeRaw("box_strings", "nothing", nullptr);
  try {
    runUntilComplete(strings->get("blob"));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Wrong database type! Expected String but got one of type bytes");
  }
  EXPECT_EQ(runUntilComplete(strings->get("nothing")), std::nullopt);
}

TEST_F(BoxTest, GetIsServedFromTheCacheIncludingKnownAbsentKeys) {
  auto strings = collection->openBox<std::string>("box_strings");
  // A table with a row: an empty one answers absent keys without a read.
  writeRaw("box_strings", "other", "row");
  EXPECT_EQ(runUntilComplete(strings->get("absent")), std::nullopt);
  runUntilComplete(strings->put("present", "cached"));
  writeRaw("box_strings", "absent", "written behind the cache");
  writeRaw("box_strings", "present", "written behind the cache");

  EXPECT_EQ(runUntilComplete(strings->get("absent")), std::nullopt);
  EXPECT_EQ(runUntilComplete(strings->get("present")), "cached");

  strings->clearQuickAccessCache();
  EXPECT_EQ(runUntilComplete(strings->get("absent")), "written behind the cache");
}

// Values written behind the box show which keys are still cached.
TEST_F(BoxTest, ABoundedCacheDropsTheLeastRecentlyUsedValues) {
  auto strings = collection->openBox<std::string>("box_strings");
  for (const char* key : {"a", "b", "c", "d"}) writeRaw("box_strings", key, "old");
  strings->limitCache(3);
  for (const char* key : {"a", "b", "c"}) runUntilComplete(strings->get(key));
  runUntilComplete(strings->get("a"));  // now the most recent
  runUntilComplete(strings->getAll({"d"}));  // drops b, the least recent
  EXPECT_EQ(strings->cachedValueCount(), 3u);
  for (const char* key : {"a", "b", "c", "d"}) writeRaw("box_strings", key, "new");
  EXPECT_EQ(runUntilComplete(strings->get("a")), "old");
  EXPECT_EQ(runUntilComplete(strings->get("d")), "old");
  EXPECT_EQ(runUntilComplete(strings->get("b")), "new");  // read again, drops c
  EXPECT_EQ(runUntilComplete(strings->get("c")), "new");
  EXPECT_EQ(strings->cachedValueCount(), 3u);
}

TEST_F(BoxTest, MapReadsShareTheStoredObject) {
  auto maps = collection->openBox<JsonMap>("box_maps");
  JsonMap value(nlohmann::json{{"a", 1}});
  runUntilComplete(maps->put("k", value));
  const auto first = runUntilComplete(maps->get("k"));
  const auto second = runUntilComplete(maps->get("k"));
  EXPECT_TRUE(first->isSameObject(value));
  EXPECT_TRUE(second->isSameObject(value));
  EXPECT_THROW(runUntilComplete(maps->put("list", nlohmann::json::array())), std::invalid_argument);
}

TEST_F(BoxTest, GetAllKeepsKeyOrderAndCachesOnlyFoundRows) {
  auto strings = collection->openBox<std::string>("box_strings");
  writeRaw("box_strings", "a", "1");
  writeRaw("box_strings", "c", "3");
  EXPECT_EQ(runUntilComplete(strings->getAll({"c", "b", "a"})),
            (std::vector<std::optional<std::string>>{"3", std::nullopt, "1"}));
  EXPECT_TRUE(runUntilComplete(strings->getAll({})).empty());

  writeRaw("box_strings", "a", "changed");
  writeRaw("box_strings", "b", "2");
  // "a" is cached; "b" was not found before and so was not remembered.
  EXPECT_EQ(runUntilComplete(strings->get("a")), "1");
  EXPECT_EQ(runUntilComplete(strings->get("b")), "2");
}

// Values written behind the box after a preload show that the later gets
// come from the cache, absent keys included, and which keys were left out.
TEST_F(BoxTest, PreloadCachesFoundAndAbsentKeysWithinTheBound) {
  auto strings = collection->openBox<std::string>("box_strings");
  writeRaw("box_strings", "a", "1");
  runUntilComplete(strings->put("written", "by the box"));
  runUntilComplete(strings->preload({"a", "b", "a", "written"}));
  for (const char* key : {"a", "b", "written"}) writeRaw("box_strings", key, "behind");
  EXPECT_EQ(runUntilComplete(strings->get("a")), "1");
  EXPECT_EQ(runUntilComplete(strings->get("b")), std::nullopt);
  EXPECT_EQ(runUntilComplete(strings->get("written")), "by the box");

  // More keys than the bound are not read at all.
  strings->clearQuickAccessCache();
  strings->limitCache(2);
  runUntilComplete(strings->preload({"a", "b", "c"}));
  EXPECT_EQ(strings->cachedValueCount(), 0u);
  runUntilComplete(strings->preload({"c", "d"}));
  writeRaw("box_strings", "c", "later");
  writeRaw("box_strings", "d", "later");
  EXPECT_EQ(runUntilComplete(strings->get("c")), std::nullopt);
  EXPECT_EQ(runUntilComplete(strings->get("d")), std::nullopt);
}

// A transaction that emptied the table sees none of its old rows.
TEST_F(BoxTest, PreloadInsideATransactionThatEmptiedTheTableFindsNothing) {
  auto strings = collection->openBox<std::string>("box_strings");
  writeRaw("box_strings", "a", "old");
  std::optional<std::string> seen = "unset";
  runUntilComplete(collection->transaction([&]() -> tandrel::async::Future<void> {
    co_await strings->clear();
    co_await strings->preload({"a"});
    seen = co_await strings->get("a");
  }));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(runUntilComplete(strings->get("a")), std::nullopt);
}

// A table seen empty answers keys the cache does not know as absent
// without asking it, until a row may have reached it. Each way a row
// reaches it is followed by reads of keys the bounded cache no longer holds.
TEST_F(BoxTest, AnEmptyTableIsAskedAgainOnceARowMayHaveReachedIt) {
  struct Case {
    const char* name;
    std::function<Future<void>(Box<JsonMap>&)> write;
  };
  const JsonMap a(nlohmann::json{{"a", 1}});
  const JsonMap b(nlohmann::json{{"b", 2}});
  const std::vector<Case> cases = {
      {"put at once",
       [&](Box<JsonMap>& box) -> Future<void> {
         co_await box.put("a", a);
         co_await box.put("b", b);
       }},
      {"put as text at once",
       [&](Box<JsonMap>& box) -> Future<void> {
         co_await box.putText("a", a->dump());
         co_await box.putText("b", b->dump());
       }},
      {"committed transaction",
       [&](Box<JsonMap>& box) {
         return collection->transaction([&]() -> Future<void> {
           co_await box.put("a", a);
           co_await box.putText("b", b->dump());
         });
       }},
  };
  for (const bool encodes : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encodes ? ", encoding when put" : ""));
      auto box = encodes ? writtenOnceBox() : collection->openBox<JsonMap>("box_maps");
      runUntilComplete(collection->transaction([&]() -> Future<void> {
        co_await box->clear();
      }));
      box->clearQuickAccessCache();
      box->limitCache(1);
      EXPECT_EQ(runUntilComplete(box->get("unknown")), std::nullopt);
      runUntilComplete(box->preload({"a", "b"}));
      runUntilComplete(c.write(*box));
      EXPECT_EQ(stored(box->name(), "a"), a->dump());
      box->limitCache(1);
      runUntilComplete(box->get("b"));  // pushes "a" out of the cache
      EXPECT_EQ(runUntilComplete(box->get("a")), a);
      runUntilComplete(box->preload({"b"}));
      EXPECT_EQ(runUntilComplete(box->getAll({"a", "b"})),
                (std::vector<std::optional<JsonMap>>{a, b}));
    }
  }

  // A dropped transaction leaves the table empty, and a row written behind
  // the box is found once its caches are cleared.
  auto maps = collection->openBox<JsonMap>("box_maps");
  runUntilComplete(collection->transaction([&]() -> Future<void> { co_await maps->clear(); }));
  maps->clearQuickAccessCache();
  EXPECT_EQ(runUntilComplete(maps->get("x")), std::nullopt);
  EXPECT_THROW(runUntilComplete(collection->transaction([&]() -> Future<void> {
                 co_await maps->put("x", a);
                 throw std::runtime_error("dropped");
               })),
               std::runtime_error);
  EXPECT_EQ(runUntilComplete(maps->get("x")), std::nullopt);
  writeRaw("box_maps", "behind", a->dump());
  maps->clearQuickAccessCache();
  EXPECT_EQ(runUntilComplete(maps->get("behind")), a);
}

// A put of a key the table cannot hold yet (a new store's, or one the
// transaction emptied) is an insert alone; every other put replaces the
// row. Each case must store its last value and fail no statement. A table
// once seen with rows is always asked, so the empty-table cases come first.
TEST_F(BoxTest, APutOfAKeyTheTableCannotHoldIsAnInsertAlone) {
  auto box = collection->openBox<std::string>("box_strings");
  int replacing = 0;
  database->setStatementObserver([&](std::string_view sql) {
    if (sql.starts_with("DELETE FROM box_strings WHERE k = ?1")) ++replacing;
  });
  struct Case {
    const char* name;
    std::vector<std::string> rowsBefore;
    std::function<Future<void>()> write;
    std::string expected;
    int replacingPuts;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, [&] { return box->put("a", "1"); }, "1", 0},
      {"twice in one transaction", {},
       [&] {
         return collection->transaction([&]() -> Future<void> {
           co_await box->put("a", "1");
           co_await box->put("a", "2");
         });
       },
       "2", 1},
      {"large transaction, one key put again", {},
       [&] {
         return collection->transaction([&]() -> Future<void> {
           co_await box->put("a", "1");
           for (int i = 0; i < 1500; ++i) co_await box->put("k" + std::to_string(i), "v");
           co_await box->put("a", "2");
         });
       },
       "2", 1},
      {"table with rows", {"b"}, [&] { return box->put("a", "1"); }, "1", 1},
      {"deleted and put again", {"a"},
       [&] {
         return collection->transaction([&]() -> Future<void> {
           co_await box->deleteKey("a");
           co_await box->put("a", "2");
         });
       },
       "2", 1},
      {"emptied, then put", {"a"},
       [&] {
         return collection->transaction([&]() -> Future<void> {
           co_await box->clear();
           co_await box->put("a", "2");
         });
       },
       "2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runUntilComplete(collection->transaction([&]() -> Future<void> { co_await box->clear(); }));
    for (const auto& key : c.rowsBefore) writeRaw("box_strings", key, "old");
    box->clearQuickAccessCache();
    replacing = 0;
    runUntilComplete(c.write());
    EXPECT_EQ(stored("box_strings", "a"), c.expected);
    EXPECT_EQ(replacing, c.replacingPuts);
  }
  database->setStatementObserver(nullptr);
}

// Deleting a key the box knows the table lacks writes nothing; a key it
// does not know, or one whose row is there, is deleted.
TEST_F(BoxTest, DeletingAKeyKnownAbsentWritesNothing) {
  auto box = collection->openBox<std::string>("box_strings");
  int deletes = 0;
  database->setStatementObserver([&](std::string_view sql) {
    // Not the DELETE that starts a put.
    if (sql == "DELETE FROM box_strings WHERE k = ?") ++deletes;
  });
  const auto deleting = [&](const std::string& key) {
    deletes = 0;
    runUntilComplete(box->deleteKey(key));
    return deletes;
  };
  EXPECT_EQ(deleting("never"), 0) << "empty table";
  runUntilComplete(box->put("kept", "1"));
  EXPECT_EQ(runUntilComplete(box->get("never")), std::nullopt);
  EXPECT_EQ(deleting("never"), 0) << "read before";
  EXPECT_EQ(deleting("unknown"), 1) << "a table with rows";
  EXPECT_EQ(deleting("kept"), 1);
  EXPECT_EQ(stored("box_strings", "kept"), std::nullopt);
  EXPECT_EQ(deleting("kept"), 0) << "deleted before";
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await box->put("inside", "1");
    co_await box->deleteKey("inside");
    co_await box->deleteKey("inside");
  }));
  EXPECT_EQ(deletes, 1) << "once in a transaction";
  EXPECT_EQ(stored("box_strings", "inside"), std::nullopt);
  database->setStatementObserver(nullptr);
}

// A row written unheld reaches the table as a put or delete does, and the
// box neither holds it nor keeps what it knew of the key before, so reads
// after the transaction see the table. Inside a transaction on an empty
// table it is an insert alone; outside one it always replaces.
TEST_F(BoxTest, RowsWrittenUnheldReachTheTableAndLeaveNoStaleCacheEntry) {
  auto box = collection->openBox<std::string>("box_strings");
  int replacing = 0;
  database->setStatementObserver([&](std::string_view sql) {
    if (sql.starts_with("DELETE FROM box_strings WHERE k = ?1")) ++replacing;
  });
  const auto inTransaction = [&](std::function<void()> body) {
    return collection->transaction([body]() -> Future<void> {
      body();
      co_return;
    });
  };

  runUntilComplete(inTransaction([&] {
    box->putUnheld("a", "1");
    box->putUnheld("b", "2");
    box->deleteUnheld("b");
    box->putUnheld("b", "3");
    EXPECT_EQ(box->cachedValueCount(), 0u);
  }));
  EXPECT_EQ(replacing, 0) << "an empty table";
  EXPECT_EQ(stored("box_strings", "a"), "1");
  EXPECT_EQ(stored("box_strings", "b"), "3");

  // Values the box knew: cached, known absent, and written by the
  // transaction itself before.
  EXPECT_EQ(runUntilComplete(box->get("a")), "1");
  EXPECT_EQ(runUntilComplete(box->get("absent")), std::nullopt);
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await box->put("held", "h");
    co_await box->put("gone", "g");
    box->putUnheld("a", "new");
    box->putUnheld("absent", "now");
    box->putUnheld("held", "u");
    box->deleteUnheld("gone");
  }));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"a", "new"}, {"absent", "now"}, {"held", "u"}, {"gone", std::nullopt}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(stored("box_strings", key), value);
    EXPECT_EQ(runUntilComplete(box->get(key)), value);
  }

  auto failing = inTransaction([&] {
    box->putUnheld("dropped", "x");
    box->deleteUnheld("a");
    throw std::runtime_error("dropped");
  });
  EXPECT_THROW(runUntilComplete(std::move(failing)), std::runtime_error);
  EXPECT_EQ(stored("box_strings", "dropped"), std::nullopt);
  EXPECT_EQ(runUntilComplete(box->get("dropped")), std::nullopt);
  EXPECT_EQ(runUntilComplete(box->get("a")), "new");

  runUntilComplete(collection->transaction([&]() -> Future<void> { co_await box->clear(); }));
  box->clearQuickAccessCache();
  EXPECT_EQ(runUntilComplete(box->get("a")), std::nullopt) << "the table is known empty";
  replacing = 0;
  box->putUnheld("a", "outside");
  EXPECT_EQ(replacing, 1);
  EXPECT_EQ(runUntilComplete(box->get("a")), "outside");
  database->setStatementObserver(nullptr);
}

// A put that depends on what it replaces sees the value a get would see,
// wherever it is held, and leaves the key alone when it puts nothing.
TEST_F(BoxTest, AReplacingPutSeesTheValueAGetWouldSee) {
  for (const bool encode : {false, true}) {
    SCOPED_TRACE(encode ? "encodes when put" : "encodes at the commit");
    auto maps = encode ? writtenOnceBox() : collection->openBox<JsonMap>("box_maps");
    runUntilComplete(collection->transaction([&]() -> Future<void> { co_await maps->clear(); }));
    const auto seenBy = [&](const std::string& key, std::string text) {
      std::optional<nlohmann::json> seen;
      maps->replaceText(key, [&](const std::optional<JsonMap>& current) {
        if (current) seen = current->json();
        return text.empty() ? SharedText() : exactSharedText(text);
      });
      return seen;
    };
    EXPECT_EQ(seenBy("new", R"({"n":1})"), std::nullopt);
    runUntilComplete(maps->put("committed", nlohmann::json{{"n", 2}}));
    for (const char* key : {"table only", "left alone", "thrown"}) {
      writeRaw(maps->name(), key, R"({"n":3})");
    }
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      EXPECT_EQ(seenBy("new", R"({"n":10})"), (nlohmann::json{{"n", 1}}));
      EXPECT_EQ(seenBy("new", R"({"n":11})"), (nlohmann::json{{"n", 10}})) << "written here";
      EXPECT_EQ(seenBy("committed", ""), (nlohmann::json{{"n", 2}}));
      EXPECT_EQ(seenBy("table only", R"({"n":30})"), (nlohmann::json{{"n", 3}}));
      EXPECT_EQ(seenBy("left alone", ""), (nlohmann::json{{"n", 3}}));
      EXPECT_THROW(maps->replaceText("thrown",
                                     [](const std::optional<JsonMap>&) -> SharedText {
                                       throw std::runtime_error("no text");
                                     }),
                   std::runtime_error);
      EXPECT_EQ((co_await maps->get("new"))->json(), (nlohmann::json{{"n", 11}}));
      for (const char* key : {"left alone", "thrown"}) {
        const auto row = co_await maps->get(key);
        EXPECT_TRUE(row && row->json() == (nlohmann::json{{"n", 3}})) << key;
      }
      co_return;
    }));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"new", R"({"n":11})"},
             {"committed", R"({"n":2})"},
             {"table only", R"({"n":30})"},
             {"left alone", R"({"n":3})"},
             {"thrown", R"({"n":3})"}}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(stored(maps->name(), key), value);
    }
  }
}

// Halves of at most 800 keys, each padded to one of a few statement sizes so
// that the statements are built and prepared once.
TEST_F(BoxTest, GetAllSplitsLongKeyListsInHalvesOfAtMost800PaddedKeys) {
  auto strings = collection->openBox<std::string>("box_strings");
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) {
    keys.push_back("key" + std::to_string(i));
    if (i % 2 == 0) writeRaw("box_strings", keys.back(), "v" + std::to_string(i));
  }
  // The number of places for keys in each multi-key statement, in the order
  // they ran.
  std::vector<std::size_t> statements;
  database->setStatementObserver([&](std::string_view sql) {
    if (sql.find(" WHERE k IN (") != std::string_view::npos) {
      statements.push_back(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')));
    }
  });
  struct Case {
    std::size_t keys;
    std::vector<std::size_t> statements;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {3, {4}},
      {512, {512}},
      {513, {800}},
      {800, {800}},
      {801, {512, 512}},
      {2500, {800, 800, 800, 800}},
  };
  for (const auto& c : cases) {
    strings->clearQuickAccessCache();
    statements.clear();
    const std::vector<std::string> asked(keys.begin(), keys.begin() + static_cast<long>(c.keys));
    const auto values = runUntilComplete(strings->getAll(asked));
    EXPECT_EQ(statements, c.statements) << c.keys;
    ASSERT_EQ(values.size(), c.keys);
    for (std::size_t i = 0; i < c.keys; ++i) {
      if (i % 2 == 0) {
        EXPECT_EQ(values[i], "v" + std::to_string(i));
      } else {
        EXPECT_EQ(values[i], std::nullopt);
      }
    }
  }
  database->setStatementObserver(nullptr);
}

TEST_F(BoxTest, KeyCacheFollowsPutsAndDeletes) {
  auto strings = collection->openBox<std::string>("box_strings");
  writeRaw("box_strings", "first", "1");
  EXPECT_EQ(runUntilComplete(strings->getAllKeys()), std::vector<std::string>{"first"});
  runUntilComplete(strings->put("second", "2"));
  runUntilComplete(strings->deleteKey("first"));
  writeRaw("box_strings", "behind", "x");
  EXPECT_EQ(runUntilComplete(strings->getAllKeys()), std::vector<std::string>{"second"});
  EXPECT_EQ(runUntilComplete(strings->get("first")), std::nullopt);

  runUntilComplete(strings->clear());
  EXPECT_TRUE(runUntilComplete(strings->getAllKeys()).empty());
  EXPECT_TRUE(runUntilComplete(strings->getAllValues()).empty());
}

TEST_F(BoxTest, GetAllValuesReadsTheTableInItsOrder) {
  auto strings = collection->openBox<std::string>("box_strings");
  runUntilComplete(strings->put("z", "1"));
  runUntilComplete(strings->put("a", "2"));
  writeRaw("box_strings", "null", nullptr);
  const auto values = runUntilComplete(strings->getAllValues());
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}}));

  // Row by row, the same rows as values that are the reader's own.
  auto maps = collection->openBox<JsonMap>("box_maps");
  runUntilComplete(maps->put("z", nlohmann::json{{"n", 1}}));
  runUntilComplete(maps->put("a", nlohmann::json{{"n", 2}}));
  writeRaw("box_maps", "null", nullptr);
  std::vector<std::pair<std::string, nlohmann::json>> rows;
  maps->forEachJson([&](std::string_view key, nlohmann::json value) {
    value["seen"] = true;
    rows.emplace_back(key, std::move(value));
  });
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, nlohmann::json>>{
                      {"z", {{"n", 1}, {"seen", true}}}, {"a", {{"n", 2}, {"seen", true}}}}));
  EXPECT_EQ(runUntilComplete(maps->get("z"))->json(), (nlohmann::json{{"n", 1}}))
      << "a reader's change never reaches the cache";
}

// A range in key order, counted after what the running transaction put and
// deleted; a table emptied by it shows only its own rows.
TEST_F(BoxTest, GetRangeMergesTheRunningTransactionsWrites) {
  auto strings = collection->openBox<std::string>("box_strings");
  for (const std::string key : {"a", "b1", "b3", "b5", "c"}) writeRaw("box_strings", key, key);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const auto range = [&](std::size_t offset, std::optional<std::size_t> limit) {
    return runUntilComplete(strings->getRange("b", "c", offset, limit));
  };
  EXPECT_EQ(range(0, std::nullopt), (Rows{{"b1", "b1"}, {"b3", "b3"}, {"b5", "b5"}}));
  EXPECT_EQ(range(1, 1), (Rows{{"b3", "b3"}}));
  EXPECT_EQ(range(3, std::nullopt), Rows{});

  Rows inside;
  Rows writtenSince;
  Rows afterClear;
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await strings->put("b2", "new");
    co_await strings->deleteKey("b3");
    co_await strings->put("b5", "changed");
    inside = co_await strings->getRange("b", "c", 1, 2);
    // Written after a range was read: the next range still sees it.
    co_await strings->put("b0", "later");
    co_await strings->deleteKey("b1");
    writtenSince = co_await strings->getRange("b", "c");
    co_await strings->clear();
    co_await strings->put("b4", "alone");
    afterClear = co_await strings->getRange("b", "c");
  }));
  EXPECT_EQ(inside, (Rows{{"b2", "new"}, {"b5", "changed"}}));
  EXPECT_EQ(writtenSince, (Rows{{"b0", "later"}, {"b2", "new"}, {"b5", "changed"}}));
  EXPECT_EQ(afterClear, (Rows{{"b4", "alone"}}));
  EXPECT_EQ(range(0, std::nullopt), (Rows{{"b4", "alone"}}));
}

TEST_F(BoxTest, OpeningBoxesChecksNamesAndSharesOneBoxPerTable) {
  try {
    collection->openBox<std::string>("box_unknown");
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Box with name box_unknown is not in the known box names of this collection.");
  }
  EXPECT_EQ(collection->openBox<std::string>("box_strings"),
            collection->openBox<std::string>("box_strings"));
  auto held = collection->openBox<std::string>("box_strings");
  EXPECT_THROW(collection->openBox<bool>("box_strings"), std::logic_error);

  // Names end up in SQL, so only plain table names are accepted.
  for (const std::string name : {"", "box; DROP TABLE box_maps", "Box", "1box", "box-x", "box x"}) {
    EXPECT_THROW(runUntilComplete(BoxCollection::open({name}, database)), std::invalid_argument)
        << name;
  }
}

// The point of encoding at once: the box keeps no reference to the tree, so
// the caller's copy is the last one.
TEST_F(BoxTest, InsideATransactionABoxThatEncodesWhenPutKeepsOnlyText) {
  for (const bool encode : {false, true}) {
    SCOPED_TRACE(encode ? "encodes when put" : "encodes at the commit");
    auto maps = encode ? writtenOnceBox() : collection->openBox<JsonMap>("box_maps");
    const JsonMap value(nlohmann::json{{"body", "text"}});
    const std::weak_ptr<const nlohmann::json> tree = value.shared();
    long holders = 0;
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      co_await maps->put("k", value);
      holders = tree.use_count();
    }));
    EXPECT_EQ(holders == 1, encode) << holders;
    EXPECT_EQ(stored(maps->name(), "k"), R"({"body":"text"})");
  }
}

// Reads of keys the running transaction wrote come from its texts, not from
// the table: rows written behind the box stay unseen until the commit
// overwrites them.
TEST_F(BoxTest, ABoxThatEncodesWhenPutReadsItsUncommittedWritesBack) {
  auto maps = writtenOnceBox();
  maps->limitCache(10);
  const nlohmann::json first = {{"n", 1}};
  const nlohmann::json last = {{"n", 2}, {"list", {1, "two", nullptr}}, {"text", "\u00e9\u2028"}};
  runUntilComplete(maps->put("deleted", nlohmann::json{{"n", 0}}));
  runUntilComplete(collection->transaction([&]() -> Future<void> {
    co_await maps->put("k", first);
    EXPECT_EQ((co_await maps->get("k"))->json(), first);
    co_await maps->put("k", last);
    co_await maps->deleteKey("deleted");
    writeRaw("box_written_once", "k", R"({"behind":true})");

    EXPECT_EQ((co_await maps->get("k"))->json(), last) << "the last put wins";
    const auto both = co_await maps->getAll({"deleted", "k"});
    EXPECT_EQ(both.size(), 2u);
    if (both.size() == 2) {
      EXPECT_EQ(both[0], std::nullopt);
      EXPECT_EQ(both[1]->json(), last);
    }
    co_await maps->preload({"k", "deleted"});
    EXPECT_EQ((co_await maps->get("k"))->json(), last);
    EXPECT_EQ(co_await maps->get("deleted"), std::nullopt);

    // Once the table is emptied, its keys are those the transaction wrote
    // and did not delete.
    co_await maps->clear();
    co_await maps->put("after clear", first);
    co_await maps->put("gone", first);
    co_await maps->deleteKey("gone");
    maps->forgetKey("unrelated");
    EXPECT_EQ(co_await maps->getAllKeys(), std::vector<std::string>{"after clear"});
    co_await maps->put("k", last);
  }));
  EXPECT_EQ(stored("box_written_once", "k"), last.dump());
  EXPECT_EQ(stored("box_written_once", "after clear"), first.dump());
  EXPECT_EQ(stored("box_written_once", "deleted"), std::nullopt);
  EXPECT_EQ(runUntilComplete(maps->get("k"))->json(), last);
}

TEST_F(BoxTest, ADroppedTransactionOfABoxThatEncodesWhenPutLeavesNoRowAndNoCacheEntry) {
  auto maps = writtenOnceBox();
  const nlohmann::json before = {{"n", "before"}};
  struct Case {
    std::string name;
    // Makes the transaction fail after its puts.
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"the action fails", [] { throw std::runtime_error("action failed"); }},
      // Gone before the commit: the batch cannot apply.
      {"the commit fails", [&] { database->execute("DROP TABLE box_bools"); }},
  };
  auto bools = collection->openBox<bool>("box_bools");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runUntilComplete(maps->put("kept", before));
    auto done = collection->transaction([&]() -> Future<void> {
      co_await maps->put("kept", nlohmann::json{{"n", "changed"}});
      co_await maps->put("new", nlohmann::json{{"n", "new"}});
      EXPECT_EQ(maps->cachedValueCount(), 2u);
      c.fail();
      co_await bools->put("k", true);
    });
    EXPECT_ANY_THROW(runUntilComplete(done));
    EXPECT_EQ(maps->cachedValueCount(), 0u);
    EXPECT_EQ(stored("box_written_once", "kept"), before.dump());
    EXPECT_EQ(stored("box_written_once", "new"), std::nullopt);
    EXPECT_EQ(runUntilComplete(maps->get("kept"))->json(), before);
    EXPECT_EQ(runUntilComplete(maps->get("new")), std::nullopt);
  }
}

// Within the cache's bound the committed values are cached (rows written
// behind the box stay unseen); a larger batch caches nothing and is read
// back from the table.
TEST_F(BoxTest, ACommittedBatchOfABoxThatEncodesWhenPutReadsBackEqualValues) {
  auto maps = writtenOnceBox();
  maps->limitCache(4);
  struct Case {
    std::size_t rows;
    std::size_t cached;
  };
  for (const auto& c : {Case{4, 4}, Case{5, 0}}) {
    SCOPED_TRACE(c.rows);
    runUntilComplete(maps->clear());
    std::vector<nlohmann::json> values;
    for (std::size_t i = 0; i < c.rows; ++i) {
      values.push_back({{"i", i},
                        {"big", std::numeric_limits<std::uint64_t>::max()},
                        {"real", 0.1},
                        {"nested", {{"list", {i, "x", false}}, {"empty", nlohmann::json::object()}}},
                        {"text", "line\nbreak \"quoted\" \u00fc"}});
    }
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      for (std::size_t i = 0; i < c.rows; ++i) co_await maps->put(std::to_string(i), values[i]);
    }));
    EXPECT_EQ(maps->cachedValueCount(), c.cached);
    for (std::size_t i = 0; i < c.rows; ++i) {
      const auto key = std::to_string(i);
      EXPECT_EQ(stored("box_written_once", key), values[i].dump());
      if (c.cached != 0) writeRaw("box_written_once", key, R"({"behind":true})");
      const auto first = runUntilComplete(maps->get(key));
      EXPECT_EQ(first->json(), values[i]) << key;
      // A committed text is decoded once, when it is first read.
      if (c.cached != 0) EXPECT_TRUE(runUntilComplete(maps->get(key))->isSameObject(*first));
    }
  }
}

// A row given as its text reads back as the value, inside a transaction and
// after it, outside one, and in a box that encodes at the commit.
TEST_F(BoxTest, ARowPutAsTextReadsBackAsItsValue) {
  const nlohmann::json value = {{"body", "caf\u00e9 \"x\""}, {"n", 1}};
  for (const bool encode : {false, true}) {
    SCOPED_TRACE(encode ? "encodes when put" : "encodes at the commit");
    auto maps = encode ? writtenOnceBox() : collection->openBox<JsonMap>("box_maps");
    runUntilComplete(maps->putText("outside", value.dump()));
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      co_await maps->putText("inside", value.dump());
      EXPECT_EQ((co_await maps->get("inside"))->json(), value);
    }));
    for (const auto* key : {"outside", "inside"}) {
      EXPECT_EQ(stored(maps->name(), key), value.dump()) << key;
      EXPECT_EQ(runUntilComplete(maps->get(key))->json(), value) << key;
    }
  }
}

// A list a transaction put may be changed in place, and the commit writes
// the change; whenever that could be seen elsewhere or would not reach the
// table, there is nothing to change.
TEST_F(BoxTest, APendingListIsChangedInPlaceOnlyWhereNothingElseCanTell) {
  auto lists = collection->openBox<JsonArray>("box_lists");
  const nlohmann::json start = {"a"};
  EXPECT_EQ(lists->pendingForChange("k"), nullptr);
  runUntilComplete(lists->put("k", start));
  EXPECT_EQ(lists->pendingForChange("k"), nullptr) << "outside a transaction";

  struct Case {
    std::string name;
    // Runs inside the transaction after the put; whether a change is offered.
    std::function<Future<bool>()> between;
    nlohmann::json committed;
  };
  std::optional<JsonArray> reader;
  const std::vector<Case> cases = {
      {"only the batch holds it", []() -> Future<bool> { co_return true; }, {"b", "a"}},
      {"a reader holds it",
       [&]() -> Future<bool> {
         reader = co_await lists->get("k");
         co_return false;
       },
       {"a"}},
      {"the table was emptied since",
       [&]() -> Future<bool> {
         co_await lists->clear();
         co_return false;
       },
       nullptr},
      {"the key was deleted since",
       [&]() -> Future<bool> {
         co_await lists->deleteKey("k");
         co_return false;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runUntilComplete(lists->put("k", nlohmann::json::array()));
    runUntilComplete(collection->transaction([&]() -> Future<void> {
      co_await lists->put("k", start);
      const bool offered = co_await c.between();
      auto* pending = lists->pendingForChange("k");
      EXPECT_EQ(pending != nullptr, offered);
      if (pending) pending->insert(pending->begin(), "b");
      if (offered) EXPECT_EQ(runUntilComplete(lists->get("k"))->json(), c.committed);
    }));
    reader.reset();
    EXPECT_EQ(stored("box_lists", "k"),
              c.committed.is_null() ? std::nullopt : std::optional(c.committed.dump()));
  }
}

TEST(TupleKey, JoinsItsPartsWithBars) {
  struct Case {
    TupleKey key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TupleKey("!room:a.b", "$event"), "!room:a.b|$event"},
      {TupleKey("!room:a.b", "SENDING"), "!room:a.b|SENDING"},
      {TupleKey("!room:a.b", ""), "!room:a.b|"},
      {TupleKey("!room:a.b", "m.room.member", "@u:a.b"), "!room:a.b|m.room.member|@u:a.b"},
      {TupleKey("!room:a.b", "m.room.name", ""), "!room:a.b|m.room.name|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.toString(), c.text);
}

}  // namespace
}  // namespace matrix
