/*
 * Checks that version strings such as "v1.15" are compared part by part as numbers, and that one
 * which does not parse logs a warning and counts as lower than the target.
 */
#include "matrix/src/utils/versions_comparator.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

TEST(VersionsComparatorTest, ComparesPartByPartAsNumbers) {
  struct Case {
    const char* version;
    const char* target;
    bool atLeast;
  };
  // As text "v1.10" would sort before "v1.9"; as numbers 10 is above 9.
  const Case cases[] = {
      {"v1.15", "v1.15", true},
      {"v1.14", "v1.15", false},
      {"v1.15.1", "v1.15", true},
      {"v1.10", "v1.9", true},
      {"v2.0", "v1.15", true},
      {"v1.15", "v1.15.1", false},
      // Missing parts count as 0: a bare major version is no later minor one.
      {"v1", "v1.15", false},
      {"v1", "v1.0", true},
      {"v2", "v1.15", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVersionGreaterThanOrEqualTo(c.version, c.target), c.atLeast)
        << c.version << " >= " << c.target;
  }
}

TEST(VersionsComparatorTest, AVersionThatIsNoNumberLogsAndIsNotAtLeast) {
  tandrel::testing::LogCapture logs;
  for (const char* version : {"v1.x", "v1.", "v1.15-rc", ""}) {
    EXPECT_FALSE(isVersionGreaterThanOrEqualTo(version, "v1.15")) << version;
  }
  const auto warnings = logs.titles(Level::warning);
  // One warning for each of the four versions, in the order of the loop, so the first names
  // "v1.x".
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "[_isVersionGreaterThanOrEqualTo] Failed to parse version v1.x");
}

}  // namespace
}  // namespace matrix
