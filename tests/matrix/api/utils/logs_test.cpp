/*
 * Drives the shared Logs object and checks its two outputs separately: the entries it keeps, and
 * the lines it hands to a sink. The level decides what is written but not what is kept, and
 * escaping and colour touch the written line alone. The later tests cover benchmark lines under a
 * fake clock and detached work that reports its failure through the same log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/async.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"
#include "matrix/src/utils/run_in_root.hpp"
#include "tests/support/async_test.hpp"

namespace matrix {
namespace {

// The Logs object outlives a single test, so the fixture resets level, kept entries and sink on
// both sides of each one.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs.level = Level::info;
    logs.clearKeptEvents();
    // The sink receives a view, so the line is copied into a string that can be inspected later.
    logs.setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be detached before the fixture is destroyed.
    logs.setSink({});
    logs.level = Level::info;
    logs.clearKeptEvents();
    Logs::benchmarksEnabled = false;
  }
  Logs& logs = Logs::instance();
  std::vector<std::string> lines;
};

TEST_F(LogsTest, LevelFilteringKeepsEverythingButWritesOnlySevereEnough) {
  logs.d("debug entry");
  logs.w("careful");
  logs.v("chatter");
  // At level info the debug and verbose entries are kept but not written, hence three entries and
  // one line.
  EXPECT_EQ(logs.keptEvents().size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Matrix] \x1b[33mcareful\x1b[0m");

  logs.level = Level::verbose;
  logs.v("chatter");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Matrix] chatter");  // no colour at verbose

  // With the level at wtf even an error is withheld, so the line count grows from 2 to 3 and not
  // to 4.
  logs.level = Level::wtf;
  logs.e("hidden");
  logs.wtf("disaster");
  EXPECT_EQ(lines.back(), "[Matrix] \x1b[31m!!!CRITICAL!!! disaster\x1b[0m");
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(LogsTest, OutputFormat) {
  struct Case {
    LogEvent event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"hello", std::nullopt, std::nullopt, Level::info}, "[Matrix] \x1b[32mhello\x1b[0m"},
      {{"failed", "Bad state", std::nullopt, Level::info},
       "[Matrix] \x1b[32mfailed - Bad state\x1b[0m"},
      {{"crash", "E", "#0 main\n#1 start", Level::error},
       "[Matrix] \x1b[31mcrash - E\n#0 main\n#1 start\x1b[0m"},
      {{"blue", std::nullopt, std::nullopt, Level::debug}, "[Matrix] \x1b[34mblue\x1b[0m"},
  };
  // Verbose is the least severe level, so no case is filtered out and lines.back() belongs to the
  // entry just added.
  logs.level = Level::verbose;
  for (const auto& c : cases) {
    logs.addLogEvent(c.event);
    EXPECT_EQ(lines.back(), c.line);
  }
  EXPECT_EQ(toString(Level::warning), "Level.warning");
}

TEST_F(LogsTest, ControlCharactersFromPeersAreEscaped) {
  logs.w("name \x1b]0;pwned\x07 end", "body \x1b[2J\r", "trace\n\x9b ok \xc2\x9b");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[Matrix] \x1b[33mname \\x1b]0;pwned\\x07 end - body \\x1b[2J\\x0d\n"
            "trace\n\x9b ok \\u009b\x1b[0m");
  // The kept entry is unchanged; only output is escaped.
  EXPECT_EQ(logs.keptEvents().back().title, "name \x1b]0;pwned\x07 end");
  EXPECT_EQ(escapeControlCharacters("tab\tand\nline \x7f"), "tab\tand\nline \\x7f");
}

TEST_F(LogsTest, KeptEntriesAreBounded) {
  // Five entries too many are logged, numbered from 0, so 0 to 4 are pushed out and "5" becomes
  // the oldest.
  for (std::size_t n = 0; n < Logs::kMaxKeptEvents + 5; ++n) logs.v(std::to_string(n));
  ASSERT_EQ(logs.keptEvents().size(), Logs::kMaxKeptEvents);
  EXPECT_EQ(logs.keptEvents().front().title, "5");
  EXPECT_EQ(logs.keptEvents().back().title, std::to_string(Logs::kMaxKeptEvents + 4));
}

TEST_F(LogsTest, StackTraceConverterAppliesBeforeStoring) {
  logs.stackTraceConverter = [](std::string t) { return "converted " + t; };
  logs.e("x", std::nullopt, std::string("trace"));
  // TearDown does not reset the converter, so the pass-through is put back here. Checking
  // afterwards also shows that the conversion took place when the entry was logged.
  logs.stackTraceConverter = [](std::string t) { return t; };
  EXPECT_EQ(logs.keptEvents().back().stackTrace, "converted trace");
}

TEST(BenchmarkLine, FormatsDurationAndPerItemFigure) {
  // The per-item figure is 10 / 3 as a double. No items gives the whole duration as "10", one item
  // gives "10.0", and a missing count leaves the bracket out.
  EXPECT_EQ(benchmarkLine("sync", 10, 3),
            "Benchmark: sync -> 10 ms (3 items, 3.3333333333333335 ms/item)");
  EXPECT_EQ(benchmarkLine("sync", 10, 0), "Benchmark: sync -> 10 ms (0 items, 10 ms/item)");
  EXPECT_EQ(benchmarkLine("sync", 10, 1), "Benchmark: sync -> 10 ms (1 items, 10.0 ms/item)");
  EXPECT_EQ(benchmarkLine("sync", 7, std::nullopt), "Benchmark: sync -> 7 ms");
}

TEST_F(LogsTest, RunBenchmarkedLogsOnlyWhenSwitchedOn) {
  // The work finishes when the test advances this clock, which makes the measured duration exactly
  // 10 ms.
  tandrel::async::ScopedFakeClock clock;
  logs.level = Level::verbose;
  auto work = [&]() -> tandrel::async::Future<int> {
    co_await tandrel::async::delay(std::chrono::milliseconds(10));
    co_return 4;
  };
  auto quiet = runBenchmarked("quiet", work);
  clock->advance(std::chrono::milliseconds(10));
  EXPECT_EQ(quiet.get(), 4);
  EXPECT_TRUE(logs.keptEvents().empty());

  Logs::benchmarksEnabled = true;
  auto timed = runBenchmarked("timed", work, 3);
  clock->advance(std::chrono::milliseconds(10));
  EXPECT_EQ(timed.get(), 4);
  ASSERT_EQ(logs.keptEvents().size(), 1u);
  EXPECT_EQ(logs.keptEvents().back().level, Level::debug);
  EXPECT_EQ(logs.keptEvents().back().title,
            "Benchmark: timed -> 10 ms (3 items, 3.3333333333333335 ms/item)");
}

tandrel::async::ZoneKey<int> kMarker;

TEST_F(LogsTest, RunInRootLeavesTheCallersZoneAndLogsFailures) {
  // Starts as true so that the final check also fails if the callback never runs.
  bool sawMarker = true;
  auto zone = tandrel::async::Zone::root()->fork().with(kMarker, 1).build();
  zone->run([&] {
    runInRoot([&]() -> tandrel::async::Future<void> {
      sawMarker = tandrel::async::Zone::current()->get(kMarker) != nullptr;
      co_return;
    });
    runInRoot([]() -> tandrel::async::Future<void> {
      // Suspending first makes the failure arrive later, from resumed work and not from the
      // initial call.
      co_await tandrel::async::delay(std::chrono::milliseconds(0));
      throw std::runtime_error("detached failure");
    });
  });
  // Waiting 5 ms outlasts the 0 ms delay above, so the detached failure has been logged before the
  // checks.
  tandrel::testing::runUntilComplete(tandrel::async::delay(std::chrono::milliseconds(5)));
  EXPECT_FALSE(sawMarker);
  ASSERT_EQ(logs.keptEvents().size(), 1u);
  EXPECT_EQ(logs.keptEvents()[0].title, "Error thrown in root zone");
  EXPECT_EQ(logs.keptEvents()[0].exception, "detached failure");
}

}  // namespace
}  // namespace matrix
