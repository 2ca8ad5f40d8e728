#pragma once

// The CAM16 colour appearance model under the fixed viewing conditions of
// the app's colour system: D65 white, a mid-grey background (L* 50), the
// adapting luminance of that grey at 200 lux, average surround.

#include <array>
#include <cstdint>

namespace tandrel::app::color {

using Argb = std::uint32_t;
using Vec3 = std::array<double, 3>;

// sRGB and CIE helpers. Linear components and Y are on a 0..100 scale.
double linearized(int component);
int delinearized(double linear);
Vec3 xyzFromArgb(Argb argb);
Argb argbFromLinearRgb(const Vec3& linear);
Vec3 linearRgbFromXyz(const Vec3& xyz);
double lstarFromY(double y);
double yFromLstar(double lstar);
// The grey of lightness L*.
Argb argbFromLstar(double lstar);
double sanitizeDegrees(double degrees);

struct Cam16 {
  double hue = 0;     // degrees, 0 <= hue < 360
  double chroma = 0;
  double j = 0;       // lightness

  static Cam16 fromXyz(const Vec3& xyz);
  static Cam16 fromArgb(Argb argb) { return fromXyz(xyzFromArgb(argb)); }
  // The XYZ of the colour with this lightness, chroma and hue.
  static Vec3 xyzFromJch(double j, double chroma, double hue);
};

}  // namespace tandrel::app::color
