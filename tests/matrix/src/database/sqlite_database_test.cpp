#include "matrix/src/database/sqlite_database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::testing::TempDir;

const std::string kCipher = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";

std::string pragma(SqliteDatabase& db, const std::string& name) {
  const auto value = db.query("PRAGMA " + name).rows.at(0).at(0);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::to_string(std::get<std::int64_t>(value));
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Restores the umask when the test ends.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

struct OpenCase {
  const char* label;
  bool keyed;
};

class OpenedDatabase : public ::testing::TestWithParam<OpenCase> {
 protected:
  std::shared_ptr<SqliteDatabase> open(const std::string& path) {
    if (!GetParam().keyed) return SqliteDatabase::open(path);
    SqliteEncryptionHelper helper(path, kCipher);
    return SqliteDatabase::open(path, [&](SqliteDatabase& db) { helper.applyPragmaKey(db); });
  }
};

// Every connection runs in WAL mode; the log and its index hold the same
// data as the file and must be as private, whatever the umask.
TEST_P(OpenedDatabase, RunsInWalModeWithPrivateLogFilesThatDeleteDatabaseRemoves) {
  const Umask everyone(0);
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  auto db = open(path);
  EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*db, "synchronous"), "1");  // NORMAL
  db->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
  db->execute("INSERT INTO t (k, v) VALUES ('a', 'b')");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
    EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
  }

  // Removed while the connection still has them open, as after a crash
  // left them; closing does not bring any back.
  SqliteDatabase::deleteDatabase(path);
  db.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, OpenedDatabase,
                         ::testing::Values(OpenCase{"Plain", false}, OpenCase{"Keyed", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(KeyedDatabase, UsesFourKilobyteCipherPagesOnEveryOpen) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  SqliteEncryptionHelper helper(path, kCipher);
  const auto keyed = [&](SqliteDatabase& db) { helper.applyPragmaKey(db); };
  {
    auto db = SqliteDatabase::open(path, keyed);
    EXPECT_EQ(pragma(*db, "cipher_page_size"), "4096");
    db->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
    db->execute("INSERT INTO t (k, v) VALUES ('a', ?)", {std::string(10'000, 'x')});
  }
  EXPECT_EQ(std::filesystem::file_size(path) % 4096, 0u);
  auto again = SqliteDatabase::open(path, keyed);
  EXPECT_EQ(std::get<std::string>(again->query("SELECT v FROM t").rows.at(0).at(0)).size(),
            10'000u);
}

// A put is a DELETE and an INSERT that share their arguments by number.
TEST(SqliteDatabaseStatements, SeveralStatementsInOneTextShareNumberedArguments) {
  TempDir dir;
  auto db = SqliteDatabase::open(dir.file("account.sqlite"));
  db->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
  const std::string put = "DELETE FROM t WHERE k = ?1; INSERT INTO t (k, v) VALUES (?1, ?2)";
  db->execute(put, {std::string("a"), std::string("1")});
  db->execute("INSERT INTO t (k, v) VALUES ('b', '2')");
  db->execute(put, {std::string("a"), std::string("3")});
  const auto rows = db->query("SELECT k, v FROM t ORDER BY rowid").rows;
  ASSERT_EQ(rows.size(), 2u);
  // Replaced rows move to the end, as with INSERT OR REPLACE.
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "b");
  EXPECT_EQ(std::get<std::string>(rows[1][0]), "a");
  EXPECT_EQ(std::get<std::string>(rows[1][1]), "3");
  EXPECT_THROW(db->execute(put, {std::string("a"), std::string("1"), std::string("extra")}),
               SqliteException);
}

// Shared text binds like a string; an empty pointer binds NULL.
TEST(SqliteDatabaseStatements, EachKindOfArgumentIsStoredAsItsSqlType) {
  TempDir dir;
  auto db = SqliteDatabase::open(dir.file("account.sqlite"));
  // Without a declared type the column keeps each value's own type.
  db->execute("CREATE TABLE t (v)");
  struct Case {
    SqlValue argument;
    std::string type;
    SqlValue read;
  };
  const std::vector<Case> cases = {
      {nullptr, "null", nullptr},
      {std::int64_t{-5}, "integer", std::int64_t{-5}},
      {0.5, "real", 0.5},
      {std::string("text"), "text", std::string("text")},
      {std::vector<std::uint8_t>{1, 0, 2}, "blob", std::vector<std::uint8_t>{1, 0, 2}},
      {std::make_shared<const std::string>(std::string("sha\0red", 7)), "text",
       std::string("sha\0red", 7)},
      {SharedText(), "null", nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    db->execute("DELETE FROM t");
    db->execute("INSERT INTO t (v) VALUES (?)", {cases[i].argument});
    const auto rows = db->query("SELECT typeof(v), v FROM t").rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), cases[i].type);
    EXPECT_TRUE(rows[0][1] == cases[i].read);
  }
}

}  // namespace
}  // namespace matrix
