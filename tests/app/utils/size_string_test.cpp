/*
 * Checks that byte counts become text with a unit picked from the unrounded value, and with a
 * decimal point whatever the numeric locale.
 */
#include "app/utils/size_string.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>


namespace tandrel::app {
namespace {

TEST(SizeStringTest, ChoosesTheUnitFirstAndAlwaysWritesOneDecimal) {
  // 999'999 is below a million, so it stays in KB and 999.999 rounds up to 1000.0.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 Bytes"},          {999, "999 Bytes"},         {999.5, "1000 Bytes"},
      {1000, "1.0 KB"},        {999'999, "1000.0 KB"},     {1'234'567, "1.2 MB"},
      {1'000'000, "1.0 MB"},   {2'500'000'000, "2.5 GB"},  {4.2e12, "4200.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeString(bytes), text) << bytes;
}

TEST(SizeStringTest, ThePointStaysAPointInALocaleWithADecimalComma) {
  // A later setlocale may overwrite the returned buffer, so the name is copied.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale here";
  EXPECT_EQ(sizeString(1'234'567), "1.2 MB");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace tandrel::app
