/*
 * The tests run an encryption helper against real database files in temporary directories and
 * judge the result three ways: by what a new connection can read, by which opens throw, and by the
 * raw bytes on disk. Most connections go through openKeyed, which applies the key inside the
 * callback given to SqliteDatabase::open. A marker row is written through one connection and read
 * back through a later one, while its text is searched for in the file. Captured log titles show
 * whether one-time steps, the vacuum switch and the change to a raw key, ran again on a later
 * open.
 */
#include "matrix/src/database/sqlite_encryption_helper.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

const std::string kCipher = "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s=";
// Stored unencrypted, this text would show up as is in the file's bytes, so a search for it tells
// clear from encrypted content.
const std::string kSecretText = "a-plaintext-marker-that-must-not-reach-the-disk";

// A file that cannot be opened gives an empty string, in which no marker is found either; an
// absence check means something only if the file is known to have content.
std::string fileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The callback holds a reference to the local helper, so it may run only while open is running and
// must not be kept by the connection.
std::shared_ptr<SqliteDatabase> openKeyed(const std::string& path, const std::string& cipher) {
  SqliteEncryptionHelper helper(path, cipher);
  return SqliteDatabase::open(path, [&](SqliteDatabase& db) { helper.applyPragmaKey(db); });
}

void writeMarkerRow(SqliteDatabase& db) {
  db.execute("CREATE TABLE secrets (k TEXT PRIMARY KEY NOT NULL, v TEXT)");
  db.execute("INSERT INTO secrets (k, v) VALUES (?, ?)", {std::string("one"), kSecretText});
}

std::string readMarkerRow(SqliteDatabase& db) {
  const auto result = db.query("SELECT v FROM secrets WHERE k = ?", {std::string("one")});
  // A missing row gives an empty string, so the comparison with the marker fails with a readable
  // message and not with an out-of-range access.
  if (result.rows.empty()) return {};
  return std::get<std::string>(result.rows[0][0]);
}

// libsoup brings the system SQLite into the process. Our calls must still
// reach the statically linked SQLCipher, or the key is silently ignored and
// the file is written in the clear.
TEST(SqlCipherLinking, KeyedFileIsEncryptedWhileTheSystemSqliteIsLoaded) {
  SoupSession* session = soup_session_new();
  ASSERT_NE(session, nullptr);
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this probes for
  // it without loading it. A handle that is returned counts as a reference, which the dlclose at
  // the end drops.
  void* systemSqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(systemSqlite, nullptr) << "the system SQLite should be loaded with libsoup";

  TempDir dir;
  const auto path = dir.file("account.sqlite");
  {
    auto db = openKeyed(path, kCipher);
    const auto version = db->query("PRAGMA cipher_version;");
    ASSERT_EQ(version.rows.size(), 1u);
    EXPECT_FALSE(std::get<std::string>(version.rows[0][0]).empty());
    writeMarkerRow(*db);
  }

  // Read after the block has released its connection: closing the last connection of a WAL
  // database moves the log's pages into the main file, where the marker would then be found.
  const auto bytes = fileContents(path);
  // Without this check an empty file would pass the next two. The plain header is 16 bytes long,
  // these 15 characters and a NUL.
  ASSERT_GT(bytes.size(), 15u);
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(bytes.find(kSecretText), std::string::npos);

  // Both opens must fail inside open itself, not at a later query. The read with the right key
  // then shows that the failed attempts did no harm.
  EXPECT_THROW(SqliteDatabase::open(path), SqliteException);
  EXPECT_THROW(openKeyed(path, "wrong-key-wrong-key-wrong-key-wrong-key-xxx="), SqliteException);
  EXPECT_EQ(readMarkerRow(*openKeyed(path, kCipher)), kSecretText);

  if (systemSqlite) dlclose(systemSqlite);
  g_object_unref(session);
}

TEST(SqliteEncryptionHelper, SwitchesToIncrementalVacuumOnlyOnce) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  tandrel::testing::LogCapture logs;
  // Counts by the exact log title, so rewording that message in the helper makes the count 0 and
  // fails the test.
  auto switches = [&] {
    const auto titles = logs.titles(Level::info);
    return std::count(titles.begin(), titles.end(),
                      "Switching database to incremental auto_vacuum...");
  };
  openKeyed(path, kCipher)->close();
  EXPECT_EQ(switches(), 1);
  auto db = openKeyed(path, kCipher);
  EXPECT_EQ(switches(), 1);
  // 2 is SQLite's value for incremental. The second open logged no switch, so this value comes
  // from the file, where the first open left it.
  EXPECT_EQ(std::get<std::int64_t>(db->query("PRAGMA auto_vacuum").rows[0][0]), 2);
}

TEST(SqliteEncryptionHelper, AKeyOf32BytesIsUsedRaw) {
  const auto raw = SqliteEncryptionHelper::rawKeyOf(kCipher);
  ASSERT_TRUE(raw);
  // 67 characters are the x, two quotes and 64 hex digits, two for each of the 32 bytes.
  EXPECT_EQ(raw->size(), 67u);
  EXPECT_EQ(raw->substr(0, 10), "x'859DE5AB");
  EXPECT_EQ(raw->back(), '\'');
  // Near misses that must not count as raw keys: ordinary text, nothing, the padding left off, +
  // and / in place of - and _, a quote inside, and a second = that keeps 44 characters but leaves
  // only 31 bytes.
  for (const std::string other :
       {"database key", "", "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s", "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d+/Rk2m7wF9s=",
        "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9'=", "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9=="}) {
    EXPECT_EQ(SqliteEncryptionHelper::rawKeyOf(other), std::nullopt) << other;
  }
}

// Older releases let SQLCipher derive the key from the key's text. Such a
// file opens once through the derived key and is then encrypted under the
// raw key, its data kept; the key itself is never logged.
TEST(SqliteEncryptionHelper, AFileKeyedThroughTheDerivedKeyIsRekeyedOnce) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  // Goes round the helper and hands SQLCipher the given text directly, so no rekeying can happen
  // here. The page size has to follow the key and precede the first read, because the first page
  // cannot be decrypted with the wrong size.
  const auto keyedWith = [&](const std::string& key) {
    return SqliteDatabase::open(path, [&](SqliteDatabase& db) {
      db.key(key);
      db.execute("PRAGMA cipher_page_size = 4096");
    });
  };
  {
    auto old = keyedWith(kCipher);
    writeMarkerRow(*old);
  }
  tandrel::testing::LogCapture logs;
  const auto rekeys = [&] {
    const auto titles = logs.titles(Level::info);
    return std::count(titles.begin(), titles.end(), "Switching database to its raw key...");
  };
  EXPECT_EQ(readMarkerRow(*openKeyed(path, kCipher)), kSecretText);
  EXPECT_EQ(rekeys(), 1);
  // The count stays at 1 because the file now opens with the raw key at once.
  EXPECT_EQ(readMarkerRow(*openKeyed(path, kCipher)), kSecretText);
  EXPECT_EQ(rekeys(), 1);

  const auto raw = *SqliteEncryptionHelper::rawKeyOf(kCipher);
  // Opening with the raw key and no helper proves that the file itself was changed, not merely
  // opened through a fallback.
  EXPECT_EQ(readMarkerRow(*keyedWith(raw)), kSecretText);
  EXPECT_THROW(keyedWith(kCipher), SqliteException) << "the derived key opens it no more";
  EXPECT_THROW(openKeyed(path, "wrong-key-wrong-key-wrong-key-wrong-key-xxx="), SqliteException);
  EXPECT_EQ(fileContents(path).find(kSecretText), std::string::npos);

  // A new file is keyed raw from the start.
  const auto fresh = dir.file("fresh.sqlite");
  writeMarkerRow(*openKeyed(fresh, kCipher));
  EXPECT_EQ(readMarkerRow(*SqliteDatabase::open(fresh, [&](SqliteDatabase& db) {
              db.key(raw);
              db.execute("PRAGMA cipher_page_size = 4096");
            })),
            kSecretText);
  EXPECT_EQ(rekeys(), 1);

  for (const auto& event : logs.events()) {
    const auto text = event.title + " " + event.exception.value_or("");
    EXPECT_EQ(text.find(kCipher), std::string::npos);
    // Skips the leading x' and the closing quote, so the 64 hex digits are caught even when logged
    // without their wrapping.
    EXPECT_EQ(text.find(raw.substr(2, 64)), std::string::npos);
  }
}

struct ConversionCase {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  std::string label;
  std::string fileName;
  std::string cipher;
};

class PlainFileConversion : public ::testing::TestWithParam<ConversionCase> {};

// Quotes in the path or the key must reach SQLCipher as data, not as SQL.
TEST_P(PlainFileConversion, KeepsTheDataAndOpensOnlyWithTheKey) {
  TempDir dir;
  const auto path = dir.file(GetParam().fileName);
  const auto& cipher = GetParam().cipher;
  {
    auto plain = SqliteDatabase::open(path);
    writeMarkerRow(*plain);
  }
  // Makes sure there is something to convert; otherwise the checks below would say nothing about
  // the conversion.
  ASSERT_TRUE(SqliteEncryptionHelper::isPlainSqliteFile(path));

  SqliteEncryptionHelper helper(path, cipher);
  runUntilComplete(helper.ensureDatabaseFileEncrypted());

  EXPECT_FALSE(SqliteEncryptionHelper::isPlainSqliteFile(path));
  EXPECT_EQ(fileContents(path).find(kSecretText), std::string::npos);
  // The encrypted copy is built under this name next to the original and must be gone once the
  // conversion succeeds.
  EXPECT_FALSE(std::filesystem::exists(path + ".encrypted"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(readMarkerRow(*openKeyed(path, cipher)), kSecretText);
  EXPECT_THROW(SqliteDatabase::open(path), SqliteException);
  // A key cut short or replaced at its quote would leave the file under some other key. The cases
  // that use kCipher itself are left out, as it rightly opens their files.
  if (cipher != kCipher) {
    EXPECT_THROW(openKeyed(path, kCipher), SqliteException);
  }
}

// Pasted into SQL unescaped, the QuotedKey text would end its string literal and detach the
// database being written. KeyPragmaInKey begins like a raw key literal and then tries to set a
// different key.
INSTANTIATE_TEST_SUITE_P(
    PathsAndKeys, PlainFileConversion,
    ::testing::Values(ConversionCase{"Plain", "plain.sqlite", kCipher},
                      ConversionCase{"QuotedPath", "it's a 'quoted' name.sqlite", kCipher},
                      ConversionCase{"QuotedKey", "plain.sqlite",
                                     "key' ; DETACH DATABASE encrypted; --"},
                      ConversionCase{"KeyPragmaInKey", "plain.sqlite", "x'; PRAGMA key='other"}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.label; });

// A disk that fills up while the encrypted copy is written stops the export
// half-way, with part of the data already in the copy.
TEST(SqliteEncryptionHelper, AConversionThatFailsHalfWayLeavesTheOriginalUsable) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  {
    auto plain = SqliteDatabase::open(path);
    writeMarkerRow(*plain);
    plain->execute("CREATE TABLE bulk (k INTEGER PRIMARY KEY, v TEXT)");
    // 400 rows of 1000 characters make a file of more than 400,000 bytes, so a limit at half its
    // size falls well inside the row data.
    for (int i = 0; i < 400; ++i) {
      plain->execute("INSERT INTO bulk (v) VALUES (?)", {std::string(1000, 'x')});
    }
  }
  const auto before = fileContents(path);
  {
    // Holds only within this block; the insert and the second conversion below need to write past
    // it.
    tandrel::testing::FileSizeLimit limit(before.size() / 2);
    EXPECT_ANY_THROW(
        runUntilComplete(SqliteEncryptionHelper(path, kCipher).ensureDatabaseFileEncrypted()));
  }

  // Compared as a bool so that a failure does not print both files in full.
  EXPECT_TRUE(fileContents(path) == before) << "the plain file changed";
  EXPECT_FALSE(std::filesystem::exists(path + ".encrypted"));
  auto plain = SqliteDatabase::open(path);
  EXPECT_EQ(readMarkerRow(*plain), kSecretText);
  EXPECT_EQ(std::get<std::int64_t>(plain->query("SELECT count(*) FROM bulk").rows[0][0]), 400);
  // A successful write shows that the failed conversion left neither a lock nor a read-only file
  // behind.
  plain->execute("INSERT INTO secrets (k, v) VALUES ('two', 'still writable')");
  plain->close();

  // With room on the disk the next start converts it.
  runUntilComplete(SqliteEncryptionHelper(path, kCipher).ensureDatabaseFileEncrypted());
  EXPECT_EQ(readMarkerRow(*openKeyed(path, kCipher)), kSecretText);
}

TEST(SqliteDatabase, NewFilesAreReadableByTheirOwnerAlone) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  auto db = SqliteDatabase::open(path);
  writeMarkerRow(*db);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SqliteEncryptionHelper, LeavesFilesAloneThatAreNotPlainDatabases) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string contents;
  };
  // The first is shorter than the header being looked for; the second is long enough but differs
  // in the version digit, so matching "SQLite format" alone would not do.
  const std::vector<Case> cases = {
      {"short", "SQLite form"},
      {"other header", "SQLite format 2 and then some more bytes"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    // The temporary stream is destroyed at the end of the statement, which flushes the contents
    // before the helper reads them.
    std::ofstream(path, std::ios::binary) << c.contents;
    SqliteEncryptionHelper helper(path, kCipher);
    runUntilComplete(helper.ensureDatabaseFileEncrypted());
    EXPECT_EQ(fileContents(path), c.contents) << c.name;
  }

  // Already encrypted: untouched, still opens with the key.
  const auto encrypted = dir.file("encrypted.sqlite");
  writeMarkerRow(*openKeyed(encrypted, kCipher));
  const auto before = fileContents(encrypted);
  runUntilComplete(SqliteEncryptionHelper(encrypted, kCipher).ensureDatabaseFileEncrypted());
  EXPECT_EQ(fileContents(encrypted), before);

  // Missing: nothing is created.
  const auto missing = dir.file("missing.sqlite");
  runUntilComplete(SqliteEncryptionHelper(missing, kCipher).ensureDatabaseFileEncrypted());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SqliteEncryptionHelper, AStaleCopyFromABrokenOffConversionDoesNotBlockTheNextOne) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  writeMarkerRow(*SqliteDatabase::open(path));
  // These bytes are no database, so a conversion that attached the leftover file without first
  // removing it would fail.
  std::ofstream(path + ".encrypted", std::ios::binary) << "half written";

  runUntilComplete(SqliteEncryptionHelper(path, kCipher).ensureDatabaseFileEncrypted());
  EXPECT_EQ(readMarkerRow(*openKeyed(path, kCipher)), kSecretText);
}

}  // namespace
}  // namespace matrix
