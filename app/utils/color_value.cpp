/*
 * Converts a colour between packed ARGB, channels in 0..1 and HSL. Going back from HSL rounds
 * every channel to a multiple of 1/255, so hexValue then packs it without further loss.
 */
#include "app/utils/color_value.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel::app {
namespace {

// The mask wraps rather than clamps: 1.01 rounds to 258 and comes out as 2.
std::uint32_t channel(double value) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::round(value * 255.0)) & 0xFF);
}

double step(double value) { return std::round(std::clamp(value, 0.0, 1.0) * 255.0) / 255.0; }

}  // namespace

Color Color::fromArgb(std::uint32_t argb) {
  return {((argb >> 24) & 0xFF) / 255.0, ((argb >> 16) & 0xFF) / 255.0,
          ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0};
}

std::uint32_t hexValue(const Color& color) {
  return channel(color.a) << 24 | channel(color.r) << 16 | channel(color.g) << 8 | channel(color.b);
}

HslColor HslColor::fromColor(const Color& color) {
  const double max = std::max({color.r, color.g, color.b});
  const double min = std::min({color.r, color.g, color.b});
  const double delta = max - min;
  HslColor hsl;
  hsl.alpha = color.a;
  if (delta != 0.0) {
    if (max == color.r) {
      hsl.hue = 60.0 * std::fmod((color.g - color.b) / delta, 6.0);
    } else if (max == color.g) {
      hsl.hue = 60.0 * ((color.b - color.r) / delta + 2.0);
    } else {
      hsl.hue = 60.0 * ((color.r - color.g) / delta + 4.0);
    }
    // fmod keeps the sign, so reds leaning to blue start negative: r 1, g 0, b 0.5 gives -30,
    // stored as 330.
    if (hsl.hue < 0) hsl.hue += 360.0;
  }
  hsl.lightness = (max + min) / 2.0;
  // Greys skip the division, which for black and white would be 0/0; the clamp takes off rounding
  // excess.
  hsl.saturation =
      delta == 0.0 ? 0.0 : std::clamp(delta / (1.0 - std::abs(2.0 * hsl.lightness - 1.0)), 0.0, 1.0);
  return hsl;
}

Color HslColor::toColor() const {
  const double chroma = (1.0 - std::abs(2.0 * lightness - 1.0)) * saturation;
  const double h = hue / 60.0;
  const double second = chroma * (1.0 - std::abs(std::fmod(h, 2.0) - 1.0));
  // The least channel's value; added to all three, it brings the middle of the range to the
  // lightness.
  const double match = lightness - chroma / 2.0;
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = second;
  } else if (h < 2) {
    r = second, g = chroma;
  } else if (h < 3) {
    g = chroma, b = second;
  } else if (h < 4) {
    g = second, b = chroma;
  } else if (h < 5) {
    r = second, b = chroma;
  } else {
    r = chroma, b = second;
  }
  return {step(alpha), step(r + match), step(g + match), step(b + match)};
}

}  // namespace tandrel::app
