#include "app/utils/color/hct.hpp"

#include <cmath>
#include <optional>

namespace tandrel::app::color {
namespace {

bool inGamut(const Vec3& linear) {
  constexpr double kSlack = 1e-9;
  for (double c : linear) {
    if (!(c >= -kSlack && c <= 100.0 + kSlack)) return false;
  }
  return true;
}

double yOf(const Vec3& linear) {
  return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

Vec3 linearAt(double j, double chroma, double hue) {
  return linearRgbFromXyz(Cam16::xyzFromJch(j, chroma, hue));
}

// The linear sRGB of hue and chroma whose luminance is `y`: the CAM16
// lightness is searched for, since it does not follow from Y alone.
std::optional<Vec3> atLuminance(double hue, double chroma, double y) {
  // Y grows roughly with the square of J; Newton on that model converges in
  // a few steps for colours sRGB can show.
  double j = std::sqrt(y) * 11.0;
  for (int i = 0; i < 20 && j > 0 && j <= 150.0; ++i) {
    const Vec3 linear = linearAt(j, chroma, hue);
    const double found = yOf(linear);
    if (std::abs(found - y) <= 1e-11 * std::max(1.0, y)) return linear;
    if (found <= 0) break;
    j -= (found - y) * j / (2.0 * found);
  }
  // Far outside the gamut the model bends; bisect instead.
  double lo = 0.0, hi = 150.0;
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2.0;
    (yOf(linearAt(mid, chroma, hue)) < y ? lo : hi) = mid;
  }
  const Vec3 linear = linearAt(hi, chroma, hue);
  if (std::abs(yOf(linear) - y) > 1e-6 * std::max(1.0, y)) return std::nullopt;
  return linear;
}

}  // namespace

Hct::Hct(Argb argb) : argb_(argb) {
  const Cam16 cam = Cam16::fromArgb(argb);
  hue_ = cam.hue;
  chroma_ = cam.chroma;
  tone_ = lstarFromY(xyzFromArgb(argb)[1]);
}

Hct Hct::fromArgb(Argb argb) { return Hct(argb | 0xFF000000u); }

Hct Hct::from(double hue, double chroma, double tone) {
  if (chroma < 1e-4 || tone < 1e-4 || tone > 99.9999) return Hct(argbFromLstar(tone));
  hue = sanitizeDegrees(hue);
  const double y = yFromLstar(tone);
  if (auto linear = atLuminance(hue, chroma, y); linear && inGamut(*linear)) {
    return Hct(argbFromLinearRgb(*linear));
  }
  // The boundary of sRGB along this hue and tone: grey (chroma 0) is inside.
  double lo = 0.0, hi = chroma;
  std::optional<Vec3> best;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    auto linear = atLuminance(hue, mid, y);
    if (linear && inGamut(*linear)) {
      lo = mid;
      best = linear;
    } else {
      hi = mid;
    }
  }
  return best ? Hct(argbFromLinearRgb(*best)) : Hct(argbFromLstar(tone));
}

}  // namespace tandrel::app::color
