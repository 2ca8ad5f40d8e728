/*
 * Checks how DatabaseFileStorage names, stores, reads, deletes and expires cached files, with the
 * disk cases run in temporary folders. The naming tests call static functions on parsed URIs and
 * touch no files. The remaining tests drive each asynchronous call to its end with
 * runUntilComplete, so a step has finished before the next expectation looks at the folder.
 * Expected hashes are computed here with OpenSSL, and file ages are measured against a fake clock,
 * so expiry needs no waiting.
 */
#include "matrix/src/database/database_file_storage.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

Bytes bytesOf(const std::string& text) { return toBytes(text); }

// Writes the high half of each byte first, in lower case, so 0x5a becomes "5a" and the 32-byte
// digest gives 64 characters.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

TEST(DatabaseFileStorage, ReadableNamesFollowTheUri) {
  struct Case {
    std::string uri;
    std::string name;
  };
  // Dots turn into underscores in the host but stay in the path, as "example.org" in the thumbnail
  // case shows. An empty path or query still leaves its separator, hence the two trailing
  // underscores of "example_org__". In the last case %20 is decoded, the repeated x keeps its
  // first position with its last value, and flag adds just its name.
  const std::vector<Case> cases = {
      {"mxc://matrix.example.org/AbCdEf123", "matrix_example_org_AbCdEf123_"},
      {"https://matrix.example.org/_matrix/client/v1/media/thumbnail/example.org/"
       "xyz?width=96&height=96",
       "matrix_example_org__matrix_client_v1_media_thumbnail_example.org_xyz_width96_height96"},
      {"cache://file/tandrel-1-1700000000000", "file_tandrel-1-1700000000000_"},
      {"cache://thumbnail/tandrel-1-1700000000000", "thumbnail_tandrel-1-1700000000000_"},
      {"mxc://example.org", "example_org__"},
      {"mxc://example.org/a%20b?x=1&flag&x=2", "example_org_a b_x2_flag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseFileStorage::readableName(Uri::parse(c.uri)), c.name) << c.uri;
  }
}

// The readable name alone would let a server name or media id reach outside
// the folder, and would give different media one file.
TEST(DatabaseFileStorage, CacheFileNamesStayInTheFolderAndBelongToOneUri) {
  // Several entries share a readable name: c_d and c/d both read as "a_b_c_d_", and ?x=1 and ?x1
  // both end in "x1". The two long ids differ in their final character alone, so shortening must
  // not merge them.
  const std::vector<std::string> uris = {
      "mxc://matrix.example.org/AbCdEf123",
      "mxc://matrix_example.org/AbCdEf123",
      "mxc://matrix.example.org/AbCdEf123?",
      "mxc://a.b/c_d",
      "mxc://a.b/c/d",
      "mxc://a.b/c%2Fd",
      "mxc://a.b/c%252Fd",
      "mxc://a.b/c%00d",
      "mxc://a.b/c?x=1",
      "mxc://a.b/c?x1",
      "mxc://a.b/..%2F..%2Fetc%2Fpasswd",
      "mxc://a.b/..",
      "mxc://a.b/m?a=%2F..%2Fx",
      "https://a.b/c",
      "mxc://a.b/" + std::string(300, 'x'),
      "mxc://a.b/" + std::string(300, 'x') + "y",
  };
  std::set<std::string> names;
  for (const auto& text : uris) {
    const auto uri = Uri::parse(text);
    const auto name = DatabaseFileStorage::cacheFileName(uri);
    names.insert(name);
    // The hash covers the parsed URI's toString(), not the text it was parsed from.
    EXPECT_TRUE(name.ends_with("-" + sha256Hex(uri.toString()))) << text;
    // The 65 is one dash plus 64 hex digits.
    EXPECT_LE(name.size(), DatabaseFileStorage::kReadablePrefixLength + 65) << text;
    // Slashes, percent signs, spaces and NUL bytes are all excluded, but dots are allowed, so the
    // path check below is still needed to rule out a name that is a dot segment.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789_-."),
              std::string::npos)
        << text;
    EXPECT_EQ(std::filesystem::path("/cache/folder") / name,
              (std::filesystem::path("/cache/folder") / name).lexically_normal())
        << text;
  }
  // The set drops duplicates, so equal sizes mean that no two URIs share a name.
  EXPECT_EQ(names.size(), uris.size());
  EXPECT_EQ(DatabaseFileStorage::cacheFileName(Uri::parse("mxc://matrix.example.org/AbCdEf123")),
            "matrix_example_org_AbCdEf123_-" + sha256Hex("mxc://matrix.example.org/AbCdEf123"));
}

TEST(DatabaseFileStorage, StoresReadsAndDeletesWithoutOverwriting) {
  TempDir dir;
  DatabaseFileStorage storage(dir.path(), 10'000'000);
  const auto uri = Uri::parse("mxc://example.org/media");
  EXPECT_TRUE(storage.supportsFileStoring());
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);

  runUntilComplete(storage.storeFile(uri, bytesOf("first")));
  // Storing under a URI that already has a file completes without error and keeps the first bytes.
  runUntilComplete(storage.storeFile(uri, bytesOf("second")));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), bytesOf("first"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / DatabaseFileStorage::cacheFileName(uri)));

  EXPECT_TRUE(runUntilComplete(storage.deleteFile(uri)));
  // The result tells whether a file was removed, so a repeated delete yields false rather than an
  // error.
  EXPECT_FALSE(runUntilComplete(storage.deleteFile(uri)));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);
}

// A write that breaks off (here: the file size limit of the process, as a
// full disk would) must not leave a truncated file under the URI's name, or
// it would be served from then on.
TEST(DatabaseFileStorage, AWriteThatBreaksOffLeavesNoFileBehind) {
  TempDir dir;
  DatabaseFileStorage storage(dir.path());
  const auto uri = Uri::parse("mxc://example.org/large");
  const Bytes large(1 << 20, 0x5a);

  {
    // The limit is 524288 bytes for a 1048576-byte write. The inner scope ends it before the full
    // store further down.
    tandrel::testing::FileSizeLimit limit(large.size() / 2);
    EXPECT_ANY_THROW(runUntilComplete(storage.storeFile(uri, large)));
  }
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);
  // The next download stores the whole file.
  runUntilComplete(storage.storeFile(uri, large));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), large);
  // The comparison is exact: any group, other or execute bit would fail it.
  EXPECT_EQ(
      std::filesystem::status(dir.path() / DatabaseFileStorage::cacheFileName(uri)).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DatabaseFileStorage, WithoutAFolderTheCacheIsOff) {
  DatabaseFileStorage storage(std::nullopt);
  EXPECT_FALSE(storage.supportsFileStoring());
  const auto uri = Uri::parse("mxc://example.org/media");
  // With the cache off, storing is accepted and discarded, so callers need not test
  // supportsFileStoring() first.
  runUntilComplete(storage.storeFile(uri, bytesOf("data")));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);
  EXPECT_FALSE(runUntilComplete(storage.deleteFile(uri)));
  runUntilComplete(storage.deleteOldFiles());
}

TEST(DatabaseFileStorage, DeletesFilesOlderThanThirtyDays) {
  tandrel::async::ScopedFakeClock clock;
  TempDir dir;
  DatabaseFileStorage storage(dir.path());
  EXPECT_EQ(storage.deleteFilesAfterDuration(), std::chrono::hours(24 * 30));

  // File times use file_clock, so the fake system time is converted before ages are subtracted
  // from it.
  const auto now = std::chrono::file_clock::from_sys(clock->now());
  struct Case {
    std::string name;
    std::chrono::file_clock::duration age;
    bool kept;
  };
  // The boundary is strict: an age of exactly 30 days is kept, and one microsecond more is
  // deleted.
  const std::vector<Case> cases = {
      {"fresh", std::chrono::hours(1), true},
      {"exactly30days", std::chrono::hours(24 * 30), true},
      {"just_over", std::chrono::hours(24 * 30) + std::chrono::microseconds(1), false},
      {"ancient", std::chrono::hours(24 * 400), false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    std::ofstream(path) << c.name;
    // The temporary stream above closes at the end of its statement, so no later flush can replace
    // the time set here.
    std::filesystem::last_write_time(path, now - c.age);
  }
  // Folders are not cache files, however old.
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::last_write_time(dir.path() / "folder", now - std::chrono::hours(24 * 400));

  runUntilComplete(storage.deleteOldFiles());
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder"));

  // Time moves on: the fresh file expires too.
  clock->advance(std::chrono::hours(24 * 30));
  // The fresh file is now 1 + 720 = 721 hours old, past the 720-hour limit.
  runUntilComplete(storage.deleteOldFiles());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh"));
}

}  // namespace
}  // namespace matrix
