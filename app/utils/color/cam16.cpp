/*
 * Converts colours between packed ARGB, linear RGB, XYZ, L* and the hue, chroma and lightness of
 * CAM16. Cam16::fromXyz runs the model forwards and Cam16::xyzFromJch undoes it step by step, so a
 * change to one needs the matching change in the other. Both read the same Viewing, which is
 * computed on first use and constant from then on. XYZ values share the 0 to 100 scale of the
 * linear components.
 */
#include "app/utils/color/cam16.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tandrel::app::color {
namespace {

using Mat3 = std::array<Vec3, 3>;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// sRGB primaries and D65, as in IEC 61966-2-1.
constexpr Mat3 kSrgbToXyz{{{0.41233895, 0.35762064, 0.18051042},
                           {0.2126, 0.7152, 0.0722},
                           {0.01932141, 0.11916382, 0.95034478}}};
// Has to stay the inverse of kSrgbToXyz; changing one alone would shift colours on a round trip.
constexpr Mat3 kXyzToSrgb{{{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                           {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                           {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}}};
// The CAM16 cone space and its inverse.
constexpr Mat3 kM16{{{0.401288, 0.650173, -0.051461},
                     {-0.250268, 1.204414, 0.045854},
                     {-0.002079, 0.048952, 0.953127}}};
// The same holds for this matrix and kM16.
constexpr Mat3 kM16Inverse{{{1.8620678, -1.0112547, 0.14918678},
                            {0.38752654, 0.62144744, -0.00897398},
                            {-0.01584150, -0.03412294, 1.0499644}}};
constexpr Vec3 kD65{95.047, 100.0, 108.883};

// The cube root and the straight line of labF meet at this value: kKappa times kEpsilon is 8, and
// (8 + 16) / 116 equals the cube root, 6/29.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

double labF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16) / 116; }
double labInvF(double ft) {
  const double ft3 = ft * ft * ft;
  // The threshold belongs to the uncubed side of labF, so the cube is compared with it, not ft
  // itself.
  return ft3 > kEpsilon ? ft3 : (116 * ft - 16) / kKappa;
}

// What the model derives once from the viewing conditions.
struct Viewing {
  Vec3 rgbD{};
  // These are factors that do not depend on the colour. aw is the response of the white point
  // itself, and dividing by it in fromXyz gives white a j of 100.
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;

  Viewing() {
    const double adaptingLuminance = 200.0 / std::numbers::pi * yFromLstar(50.0) / 100.0;
    const double backgroundY = yFromLstar(50.0);
    const double surround = 2.0;
    // With a surround of 2.0, f is 1.0, so the first branch gives c = 0.69 and nc becomes 1.0.
    const double f = 0.8 + surround / 10.0;
    c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                 : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    nc = f;
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    const Vec3 rgbW = mul(kM16, kD65);
    // d says how far the eye adapts to the white: 1 would scale each cone channel of white to 100,
    // 0 would leave it as it is. Here it is about 0.85.
    for (int i = 0; i < 3; ++i) rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4f = 1.0 - k4;
    fl = k4 * adaptingLuminance + 0.1 * k4f * k4f * std::cbrt(5.0 * adaptingLuminance);
    flRoot = std::pow(fl, 0.25);
    n = backgroundY / kD65[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    Vec3 rgbA{};
    for (int i = 0; i < 3; ++i) {
      const double x = std::pow(fl * rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * x / (x + 27.13);
    }
    aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  }
};

const Viewing& viewing() {
  static const Viewing v;
  return v;
}

// Stays between 0.7 and 1.2, so it never makes p1 zero.
double eccentricity(double hueRadians) { return 0.25 * (std::cos(hueRadians + 2.0) + 3.8); }

}  // namespace

double linearized(int component) {
  const double v = component / 255.0;
  // The straight part near black covers components up to 10, as 10/255 is 0.039 and 11/255 is
  // 0.043.
  return 100.0 * (v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

int delinearized(double linear) {
  const double v = linear / 100.0;
  const double encoded = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  // Colours outside sRGB end here: negative values took the linear branch, so pow never sees them,
  // and are clamped to 0; values above 100 become 255.
  return std::clamp(static_cast<int>(std::round(encoded * 255.0)), 0, 255);
}

// The alpha byte is ignored, and argbFromLinearRgb writes 0xFF, so a translucent colour comes back
// opaque.
Vec3 xyzFromArgb(Argb argb) {
  return mul(kSrgbToXyz, {linearized((argb >> 16) & 0xFF), linearized((argb >> 8) & 0xFF),
                          linearized(argb & 0xFF)});
}

Argb argbFromLinearRgb(const Vec3& linear) {
  return 0xFF000000u | static_cast<Argb>(delinearized(linear[0])) << 16 |
         static_cast<Argb>(delinearized(linear[1])) << 8 | static_cast<Argb>(delinearized(linear[2]));
}

Vec3 linearRgbFromXyz(const Vec3& xyz) { return mul(kXyzToSrgb, xyz); }

double lstarFromY(double y) { return 116.0 * labF(y / 100.0) - 16.0; }
double yFromLstar(double lstar) { return 100.0 * labInvF((lstar + 16.0) / 116.0); }

// An L* of 50 has a Y of about 18.4, which encodes to 119 and gives 0xFF777777.
Argb argbFromLstar(double lstar) {
  const auto c = static_cast<Argb>(delinearized(yFromLstar(lstar)));
  return 0xFF000000u | c << 16 | c << 8 | c;
}

double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  // fmod keeps the sign of its argument: -30 stays -30 and becomes 330, while 390 becomes 30.
  return degrees < 0 ? degrees + 360.0 : degrees;
}

Cam16 Cam16::fromXyz(const Vec3& xyz) {
  const Viewing& v = viewing();
  const Vec3 cone = mul(kM16, xyz);
  Vec3 adapted{};
  for (int i = 0; i < 3; ++i) {
    const double d = v.rgbD[i] * cone[i];
    // A cone value can be negative, and pow with a fractional exponent would give NaN for it, so
    // the size is compressed and the sign put back.
    const double x = std::pow(v.fl * std::abs(d) / 100.0, 0.42);
    adapted[i] = std::copysign(400.0 * x / (x + 27.13), d);
  }
  const auto [r, g, b] = adapted;
  const double a = (11.0 * r - 12.0 * g + b) / 11.0;
  const double bb = (r + g - 2.0 * b) / 9.0;
  const double u = (20.0 * r + 20.0 * g + 21.0 * b) / 20.0;
  const double p2 = (40.0 * r + 20.0 * g + b) / 20.0;

  Cam16 cam;
  cam.hue = sanitizeDegrees(std::atan2(bb, a) * 180.0 / std::numbers::pi);
  const double achromatic = p2 * v.nbb;
  cam.j = 100.0 * std::pow(achromatic / v.aw, v.c * v.z);
  // Cosine repeats after 360 degrees, so eccentricity gives the same value with or without this
  // shift, and xyzFromJch can pass the hue unshifted.
  const double huePrime = cam.hue < 20.14 ? cam.hue + 360.0 : cam.hue;
  const double p1 = 50000.0 / 13.0 * eccentricity(huePrime * std::numbers::pi / 180.0) * v.nc * v.ncb;
  // The 0.305 keeps the divisor above zero for black, where u is 0.
  const double t = p1 * std::hypot(a, bb) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  cam.chroma = alpha * std::sqrt(cam.j / 100.0);
  return cam;
}

Vec3 Cam16::xyzFromJch(double j, double chroma, double hue) {
  const Viewing& v = viewing();
  // Zero lightness would divide by zero. An alpha of 0 makes t, gamma, a and b zero, which is a
  // grey.
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
  const double hueRadians = hue * std::numbers::pi / 180.0;
  const double achromatic = v.aw * std::pow(j / 100.0, 1.0 / (v.c * v.z));
  const double p1 = eccentricity(hueRadians) * (50000.0 / 13.0) * v.nc * v.ncb;
  const double p2 = achromatic / v.nbb;
  const double sinH = std::sin(hueRadians);
  const double cosH = std::cos(hueRadians);
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * cosH + 108.0 * t * sinH);
  const double a = gamma * cosH;
  const double b = gamma * sinH;
  const Vec3 adapted{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                     (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                     (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  Vec3 cone{};
  for (int i = 0; i < 3; ++i) {
    const double x = std::abs(adapted[i]);
    // Solves y = 400x / (x + 27.13) for x. The max keeps a negative base, from a size above 400,
    // away from pow.
    const double base = std::max(0.0, 27.13 * x / (400.0 - x));
    cone[i] = std::copysign(100.0 / v.fl * std::pow(base, 1.0 / 0.42), adapted[i]) / v.rgbD[i];
  }
  return mul(kM16Inverse, cone);
}

}  // namespace tandrel::app::color
