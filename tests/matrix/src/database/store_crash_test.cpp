// A writer process killed in the middle of a large transaction's commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/database/sqlite_encryption_helper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;

// The child's work takes seconds; this only keeps a broken child from
// hanging the run.
constexpr int kChildDeadlineMs = 120'000;

struct CrashCase {
  std::string label;
  std::string key;  // "-" for a plain database
};

class KilledWriter : public ::testing::TestWithParam<CrashCase> {};

// The child announces its large commit with one byte through a pipe, and the parent then kills it
// and opens the database itself. Only what SQLite recovers from the file and its log can be seen
// afterwards.
TEST_P(KilledWriter, LeavesEveryEarlierCommitAndNothingOfTheInterruptedTransaction) {
  TempDir dir;
  const auto path = dir.file("account.sqlite");
  const auto& key = GetParam().key;

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Built before the fork because creating a string may allocate, which the child must not do
  // before exec.
  const std::string writeEnd = std::to_string(fds[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    fcntl(fds[1], F_SETFD, 0);
    const char* argv[] = {TANDREL_STORE_CRASH_WRITER, path.c_str(), key.c_str(), writeEnd.c_str(),
                          nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    // Leaves without running the exit handlers and stream flushes that the child inherited from
    // the test process.
    _exit(127);
  }
  // With the parent's copy closed, a child that dies early ends the pipe: poll returns at once,
  // read gives 0 bytes, and the test does not wait out the deadline.
  close(fds[1]);

  pollfd ready{fds[0], POLLIN, 0};
  const int polled = poll(&ready, 1, kChildDeadlineMs);
  char signal = 0;
  const bool signalled = polled == 1 && read(fds[0], &signal, 1) == 1 && signal == 'k';
  close(fds[0]);
  // The commit is under way: megabytes of its pages are in the log.
  std::error_code noLog;
  const bool midCommit = std::filesystem::file_size(path + "-wal", noLog) > 1'000'000;
  // Killed and reaped before the checks on the signal, so a failing check leaves no writer running
  // on the files opened below.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(signalled) << "the writer did not reach the large commit; exit status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(midCommit);

  std::shared_ptr<SqliteDatabase> database;
  if (key == "-") {
    database = SqliteDatabase::open(path);
  } else {
    SqliteEncryptionHelper helper(path, key);
    database = SqliteDatabase::open(path, [&](SqliteDatabase& db) { helper.applyPragmaKey(db); });
  }
  EXPECT_EQ(std::get<std::string>(database->query("PRAGMA integrity_check").rows.at(0).at(0)),
            "ok");
  EXPECT_EQ(std::get<std::string>(database->query("PRAGMA journal_mode").rows.at(0).at(0)), "wal");
  auto collection = runUntilComplete(BoxCollection::open({"box_events"}, database));
  auto box = collection->openBox<std::string>("box_events");
  const auto keys = runUntilComplete(box->getAllKeys());
  // The count and the prefix check belong together: the count catches lost early commits, the
  // prefix any row of the interrupted transaction.
  EXPECT_EQ(keys.size(), 300u);
  for (const auto& k : keys) EXPECT_TRUE(k.starts_with("early-")) << k;
  EXPECT_EQ(runUntilComplete(box->get("early-2-99")), "committed");

  // The store goes on working.
  runUntilComplete(box->put("after", "restart"));
  // Counted in SQL, past the box: the 300 recovered rows and the one just put.
  EXPECT_EQ(std::get<std::int64_t>(database->query("SELECT count(*) FROM box_events").rows[0][0]),
            301);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, KilledWriter,
    ::testing::Values(CrashCase{"Plain", "-"},
                      CrashCase{"Encrypted", "hZ3lq8ZoZ7Kx0tQ2yL9cQe0n4yq3tG1d_-Rk2m7wF9s="}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.label; });

}  // namespace
}  // namespace matrix
