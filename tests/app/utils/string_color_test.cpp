#include "app/utils/string_color.hpp"

#include <gtest/gtest.h>

#include "app/utils/beautify_string_extension.hpp"

namespace tandrel::app {
namespace {

TEST(StringColorTest, NamesPickOneOfTwelveHuesBySumOfCodeUnits) {
  // "A" is 65 (5 mod 12); "\u00C4" is 196 (4). The emoji is two surrogate
  // units, 0xD83D + 0xDE00 = 112189 (1 mod 12, as "1" is 49); counted by
  // code point (128512, 4 mod 12) it would match "\u00C4" instead.
  EXPECT_EQ(hexValue(stringColorSeed("A")),
            hexValue(HslColor{0.75, 5 * 25.5, 1.0, 0.3}.toColor()));
  EXPECT_EQ(hexValue(stringColorSeed("\u00C4")),
            hexValue(HslColor{0.75, 4 * 25.5, 1.0, 0.3}.toColor()));
  EXPECT_EQ(hexValue(stringColorSeed("")), 0xBF990000u);
  EXPECT_EQ(stringColorSeed("\U0001F600"), stringColorSeed("1"));
  EXPECT_NE(stringColorSeed("\U0001F600"), stringColorSeed("\u00C4"));
}

TEST(StringColorTest, SameSumSameSchemeAndTheSchemeIsTheLightRainbowOfTheSeed) {
  const auto& anna = stringColorScheme("Anna");
  EXPECT_EQ(&stringColorScheme("Anna"), &anna);
  // "Anna" and "Anmb" have the same sum.
  EXPECT_EQ(stringColorScheme("Anmb"), anna);
  EXPECT_NE(stringColorScheme("Annb"), anna);
  EXPECT_EQ(anna, color::rainbowScheme(hexValue(stringColorSeed("Anna")), color::Brightness::light));
}

TEST(BeautifyStringTest, GroupsOfFourAndFourGroupsALine) {
  struct Case {
    const char* text;
    const char* oneLine;
    const char* lines;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"abc", "abc", "abc"},
           Case{"abcdefgh", "abcd efgh ", "abcd efgh "},
           Case{"abcdefghi", "abcd efgh i", "abcd efgh i"},
           Case{"0123456789abcdefXY", "0123 4567 89ab cdef XY", "0123 4567 89ab cdef \nXY"},
       }) {
    EXPECT_EQ(beautifiedOneLine(c.text), c.oneLine) << c.text;
    EXPECT_EQ(beautified(c.text), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace tandrel::app
