/*
 * Checks what becomes of errors that reach the reporter: network failures are ignored, and others
 * are logged once for each distinct text and stack, provided reports are switched on. The keys of
 * known errors are kept in a capped list in the settings, which is how a repeat is recognised.
 * Some tests read that list and the captured log titles; others call the static helpers for keys,
 * the cap and the scrubbing of tokens directly.
 */
#include "app/utils/error_reporter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntilComplete;

// A new exception object is made on each call, so two failures can match by their content but not
// by identity.
std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

class ErrorReporterTest : public ::testing::Test {
 protected:
  // The settings are static, so each test loads them from a file in its own folder; known errors
  // of one test would otherwise silence those of the next.
  void SetUp() override { runUntilComplete(AppSettings::init(dir.file("preferences.json"))); }
  void TearDown() override {
    // The loop is drained first, so work still queued finds the settings loaded.
    pumpEventQueue();
    AppSettings::unload();
  }
  testing::TempDir dir;
  testing::LogCapture logs;
};

TEST_F(ErrorReporterTest, ARecurringErrorIsOfferedOnceAndOnlyWhenReportsAreOn) {
  // Unset: printed, never reported nor remembered.
  ErrorReporter::onUncaughtError(failure("boom"), "at a\nat b");
  EXPECT_TRUE(AppSettings::knownErrorHashes.value().empty());
  EXPECT_TRUE(logs.titles(matrix::Level::error).empty());

  runUntilComplete(AppSettings::autoSendErrorReports.setItem(true));
  // The same fault twice, made anew each time: one report, one entry.
  ErrorReporter::onUncaughtError(failure("boom"), "at a\nat b");
  ErrorReporter::onUncaughtError(failure("boom"), "at a\nat b");
  // The count of keys and the count of log titles move together: a repeat adds to neither.
  EXPECT_EQ(AppSettings::knownErrorHashes.value().size(), 1u);
  EXPECT_EQ(logs.titles(matrix::Level::error).size(), 1u);
  // Another text or another stack is another error.
  ErrorReporter::onUncaughtError(failure("boom"), "at c");
  ErrorReporter::onUncaughtError(failure("bang"), "at a\nat b");
  EXPECT_EQ(AppSettings::knownErrorHashes.value().size(), 3u);
  EXPECT_EQ(logs.titles(matrix::Level::error).size(), 3u);
}

TEST_F(ErrorReporterTest, TheKnownErrorsAreCappedDroppingTheOldest) {
  std::vector<std::string> known;
  for (std::size_t i = 0; i < ErrorReporter::kKnownErrorsLimit + 5; ++i) {
    EXPECT_TRUE(ErrorReporter::remember(known, "key" + std::to_string(i)));
  }
  // Five more keys than the limit went in, so key0 to key4 have dropped out and key5 is now the
  // oldest.
  ASSERT_EQ(known.size(), ErrorReporter::kKnownErrorsLimit);
  EXPECT_EQ(known.front(), "key5");
  // key7 is still listed, so it is not new and the list stays as it is.
  EXPECT_FALSE(ErrorReporter::remember(known, "key7"));
  EXPECT_EQ(known.size(), ErrorReporter::kKnownErrorsLimit);
}

TEST_F(ErrorReporterTest, KeysAreStableAndOfTextAndStack) {
  EXPECT_EQ(ErrorReporter::errorKey(failure("x"), "s"), ErrorReporter::errorKey(failure("x"), "s"));
  EXPECT_NE(ErrorReporter::errorKey(failure("x"), "s"), ErrorReporter::errorKey(failure("x"), "t"));
  // Without a stack the text alone still tells two errors apart.
  EXPECT_NE(ErrorReporter::errorKey(failure("x"), std::nullopt), ErrorReporter::errorKey(failure("y"), std::nullopt));
  // The text ends in a newline even when no stack follows.
  EXPECT_EQ(ErrorReporter::errorText(failure("x"), std::nullopt), "x\n");
}

TEST_F(ErrorReporterTest, NetworkFailuresAreNotReported) {
  EXPECT_TRUE(ErrorReporter::isIgnored(std::make_exception_ptr(matrix::HttpClientException("refused"))));
  EXPECT_FALSE(ErrorReporter::isIgnored(failure("logic")));
  ErrorReporter(nullptr, "Sending failed").onErrorCallback(
      std::make_exception_ptr(matrix::HttpClientException("refused")));
  EXPECT_TRUE(logs.titles(matrix::Level::error).empty());
}

TEST_F(ErrorReporterTest, TokensAreScrubbedFromReportAddresses) {
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer syt_abc.def-1", "Authorization: Bearer <redacted>"},
      {"GET /sync?access_token=secret&since=s1", "GET /sync?access_token=<redacted>&since=s1"},
      {"bearer  XYZ and ACCESS_TOKEN=q", "bearer  <redacted> and ACCESS_TOKEN=<redacted>"},
      {"nothing secret here", "nothing secret here"},
  };
  // The cases fix where a token ends and what stays: letter case does not matter, the name and the
  // spaces after it are kept as written, and an & ends the token, so since=s1 survives.
  for (const auto& c : cases) EXPECT_EQ(ErrorReporter::scrubSecrets(c.text), c.scrubbed) << c.text;

  // One token sits in the error text and the other in the stack, so both ways into the address are
  // covered. Being plain letters and digits, they would read the same after percent-encoding, and
  // the searches below would find them.
  const auto address = ErrorReporter::newIssueAddress(failure("GET https://h/x?access_token=tok1 failed"),
                                                      "Bearer tok2\nat f", "Sending failed", "1.2.3");
  EXPECT_EQ(address.find("tok1"), std::string::npos) << address;
  EXPECT_EQ(address.find("tok2"), std::string::npos) << address;
  EXPECT_NE(address.find("template=bug_report.yml&title="), std::string::npos);
  EXPECT_NE(address.find("&app-version=1.2.3&platform-info=Linux"), std::string::npos);
  // Without a stack the key stands without a value.
  const auto bare = ErrorReporter::newIssueAddress(failure("x"), std::nullopt, "m", "1");
  EXPECT_NE(bare.find("&stacktrace&app-version="), std::string::npos) << bare;
}


}  // namespace
}  // namespace tandrel::app
