#pragma once

#include <cstdint>

namespace tandrel::app {

// A colour with its channels in 0..1, as the theme and the views use it.
struct Color {
  double a = 1.0;
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;

  // From 32-bit ARGB: bits 24-31 alpha, 16-23 red, 8-15 green, 0-7 blue.
  static Color fromArgb(std::uint32_t argb);

  bool operator==(const Color&) const = default;
};

// The colour as 32-bit ARGB: each channel times 255, rounded and masked to
// 8 bits; never negative.
std::uint32_t hexValue(const Color& color);

// The same colour in hue (degrees), saturation and lightness (0..1).
struct HslColor {
  double alpha = 1.0;
  double hue = 0.0;
  double saturation = 0.0;
  double lightness = 0.0;

  static HslColor fromColor(const Color& color);
  // Each channel lands on the nearest of the 256 steps of 8-bit ARGB.
  Color toColor() const;
};

}  // namespace tandrel::app
