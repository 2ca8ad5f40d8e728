#include "matrix/src/database/database_file_storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

TEST(DatabaseFileStorage, CacheFileNamesFollowTheUri) {
  struct Case {
    std::string uri;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"mxc://matrix.example.org/AbCdEf123", "matrix_example_org_AbCdEf123_"},
      {"https://matrix.example.org/_matrix/client/v1/media/thumbnail/example.org/"
       "xyz?width=96&height=96",
       "matrix_example_org__matrix_client_v1_media_thumbnail_example.org_xyz_width96_height96"},
      {"cache://file/tandrel-1-1700000000000", "file_tandrel-1-1700000000000_"},
      {"cache://thumbnail/tandrel-1-1700000000000", "thumbnail_tandrel-1-1700000000000_"},
      {"mxc://example.org", "example_org__"},
      {"mxc://example.org/a%20b?x=1&flag&x=2", "example_org_a b_x2_flag"},
      // Decoded slashes must not lead out of the cache folder.
      {"mxc://example.org/..%2F..%2Fetc%2Fpasswd", "example_org_..%2F..%2Fetc%2Fpasswd_"},
      {"mxc://example.org/m?a=%2F..%2Fx", "example_org_m_a%2F..%2Fx"},
      {"mxc://example.org/a%00b", "example_org_a%00b_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseFileStorage::cacheFileName(Uri::parse(c.uri)), c.name) << c.uri;
  }
}

TEST(DatabaseFileStorage, StoresReadsAndDeletesWithoutOverwriting) {
  TempDir dir;
  DatabaseFileStorage storage(dir.path(), 10'000'000);
  const auto uri = Uri::parse("mxc://example.org/media");
  EXPECT_TRUE(storage.supportsFileStoring());
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);

  runUntilComplete(storage.storeFile(uri, bytesOf("first")));
  runUntilComplete(storage.storeFile(uri, bytesOf("second")));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), bytesOf("first"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "example_org_media_"));

  EXPECT_TRUE(runUntilComplete(storage.deleteFile(uri)));
  EXPECT_FALSE(runUntilComplete(storage.deleteFile(uri)));
  EXPECT_EQ(runUntilComplete(storage.getFile(uri)), std::nullopt);
}

TEST(DatabaseFileStorage, WithoutAFolderTheCacheIsOff) {
  DatabaseFileStorage storage(std::nullopt);
  EXPECT_FALSE(storage.supportsFileStoring());
  const auto uri = Uri::parse("mxc://example.org/media");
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

  const auto now = std::chrono::file_clock::from_sys(clock->now());
  struct Case {
    std::string name;
    std::chrono::file_clock::duration age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"fresh", std::chrono::hours(1), true},
      {"exactly30days", std::chrono::hours(24 * 30), true},
      {"just_over", std::chrono::hours(24 * 30) + std::chrono::microseconds(1), false},
      {"ancient", std::chrono::hours(24 * 400), false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    std::ofstream(path) << c.name;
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
  runUntilComplete(storage.deleteOldFiles());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh"));
}

}  // namespace
}  // namespace matrix
