/*
 * Pins the conversions between colours with floating-point channels, packed 32-bit ARGB and HSL.
 * The first test covers packing, with its rounding and its handling of channels out of range; the
 * second goes from ARGB to HSL and back, and also builds a colour from HSL values alone.
 * Comparisons are exact on the packed side and within 1e-9 on the HSL side.
 */
#include "app/utils/color_value.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

TEST(ColorValueTest, HexValuePacksRoundedChannelsAsArgb) {
  struct Case {
    Color color;
    std::uint32_t expected;
  };
  for (const Case& c : {
           Case{{1.0, 0.0, 0.0, 0.0}, 0xFF000000u},
           Case{{1.0, 1.0, 1.0, 1.0}, 0xFFFFFFFFu},
           // 0.5 * 255 = 127.5 rounds up; 0.2 * 255 = 51.
           Case{{0.5, 0.2, 0.5, 0.0}, 0x80338000u},
           Case{{0.75, 0.6, 0.0, 0.0}, 0xBF990000u},
           // Out of range: masked to 8 bits, never negative.
           Case{{1.0, 1.5, 0.0, 0.0}, 0xFF7F0000u},
       }) {
    // The last case in numbers: 1.5 * 255 = 382.5 rounds to 383 = 0x17F, whose low eight bits are
    // 0x7F.
    EXPECT_EQ(hexValue(c.color), c.expected) << std::hex << c.expected;
  }
  EXPECT_EQ(hexValue(Color::fromArgb(0xFF5625BA)), 0xFF5625BAu);
  EXPECT_EQ(hexValue(Color::fromArgb(0x01020304)), 0x01020304u);
}

TEST(ColorValueTest, HslRoundTripsAndDerivesKnownColours) {
  struct Case {
    std::uint32_t argb;
    double hue, saturation, lightness;
  };
  for (const Case& c : {Case{0xFFFF0000, 0, 1, 0.5}, Case{0xFF00FF00, 120, 1, 0.5},
                        Case{0xFF0000FF, 240, 1, 0.5}, Case{0xFF808080, 0, 0, 128 / 255.0},
                        Case{0xFF000000, 0, 0, 0}, Case{0xFFFFFFFF, 0, 0, 1}}) {
    // Greys, black and white have equal channels and so no hue of their own; hue and saturation
    // are expected to be 0.
    const HslColor hsl = HslColor::fromColor(Color::fromArgb(c.argb));
    EXPECT_NEAR(hsl.hue, c.hue, 1e-9) << std::hex << c.argb;
    EXPECT_NEAR(hsl.saturation, c.saturation, 1e-9) << std::hex << c.argb;
    EXPECT_NEAR(hsl.lightness, c.lightness, 1e-9) << std::hex << c.argb;
  }
  for (std::uint32_t argb : {0xFF5625BAu, 0xBF990000u, 0xFFE53935u, 0xFF2E7D32u, 0xFF101010u}) {
    EXPECT_EQ(hexValue(HslColor::fromColor(Color::fromArgb(argb)).toColor()), argb) << std::hex << argb;
  }
  // Hue 0, full saturation, lightness 0.3 at alpha 0.75.
  EXPECT_EQ(hexValue(HslColor{0.75, 0, 1.0, 0.3}.toColor()), 0xBF990000u);
}

}  // namespace
}  // namespace tandrel::app
