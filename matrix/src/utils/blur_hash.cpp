/*
 * Turns an image into a short base-83 string holding a few cosine coefficients, and turns such a
 * string back into RGB pixels. Encoding converts sRGB bytes to linear light, sums them against the
 * cosine basis, then quantises: one character for the component counts, one for the largest
 * coefficient, four for the mean colour and two for each remaining coefficient. Decoding reads the
 * same layout and runs the sums the other way. The two directions must agree on coefficient order
 * (j * cx + i), scales and rounding, so a change to one needs its mirror in the other.
 */
#include "matrix/src/utils/blur_hash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace matrix {
namespace {

// A character's position is its digit value, and both directions use it, so reordering would
// misread existing hashes.
constexpr std::string_view kBase83 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes exactly `length` digits, most significant first and padded with zeros; anything above
// 83^length is lost in the modulo. For 100 in two digits the divisor starts at 83, giving digits 1
// and 17, so "1H".
void appendBase83(std::string& out, int value, int length) {
  int divisor = 1;
  for (int i = 1; i < length; ++i) divisor *= 83;
  for (int i = 0; i < length; ++i) {
    out += kBase83[static_cast<std::size_t>((value / divisor) % 83)];
    divisor /= 83;
  }
}

// Built on the first call and shared afterwards, so the power function runs once per byte value
// instead of three times per pixel.
const std::array<double, 256>& srgbToLinearTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      t[static_cast<std::size_t>(i)] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

// Sums of cosines can overshoot the range, hence the clamp; adding 0.5 rounds to nearest, so the
// result stays within 0 to 255.
int linearToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return static_cast<int>(v * 12.92 * 255 + 0.5);
  return static_cast<int>((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

// Raises the magnitude and restores the sign, because a negative base with a fractional exponent
// would give NaN.
double signPow(double value, double exponent) {
  return std::copysign(std::pow(std::abs(value), exponent), value);
}

struct Factor {
  double r = 0, g = 0, b = 0;
};

// Four digits reach at most 83^4 - 1 = 47458320, which fits an int; five could overflow, so
// callers pass no more than four.
int decodeBase83(std::string_view text) {
  int value = 0;
  for (char c : text) {
    const auto digit = kBase83.find(c);
    if (digit == std::string_view::npos) throw std::invalid_argument("A BlurHash holds a character outside its alphabet");
    value = value * 83 + static_cast<int>(digit);
  }
  return value;
}

// The mask keeps the low byte, which lets the decoder pass a packed colour after shifting without
// masking it first.
double srgbToLinear(int value) { return srgbToLinearTable()[static_cast<std::size_t>(value & 0xFF)]; }

}  // namespace

// Reads the first three bytes of each pixel as red, green and blue, so `channels` must be at least
// 3. The result has 4 + 2 * componentsX * componentsY characters, for example 28 for 4 by 3.
std::string encodeBlurHash(const RgbImageView& image, int componentsX, int componentsY) {
  if (componentsX < 1 || componentsX > 9 || componentsY < 1 || componentsY > 9) {
    throw std::invalid_argument("BlurHash components must be between 1 and 9");
  }
  if (image.width <= 0 || image.height <= 0 || image.pixels == nullptr) {
    throw std::invalid_argument("BlurHash of an empty image");
  }
  const auto width = static_cast<std::size_t>(image.width);
  const auto height = static_cast<std::size_t>(image.height);
  const auto cx = static_cast<std::size_t>(componentsX);
  const auto cy = static_cast<std::size_t>(componentsY);

  // The basis is separable: cos(pi i x / w) * cos(pi j y / h). Summing each row
  // against the horizontal cosines first costs w*h*cx instead of w*h*cx*cy.
  std::vector<double> cosX(cx * width);
  for (std::size_t i = 0; i < cx; ++i) {
    for (std::size_t x = 0; x < width; ++x) {
      cosX[i * width + x] = std::cos(std::numbers::pi * static_cast<double>(i * x) / image.width);
    }
  }
  const auto& toLinear = srgbToLinearTable();
  std::vector<Factor> factors(cx * cy);
  std::vector<Factor> rowSums(cx);
  for (std::size_t y = 0; y < height; ++y) {
    std::fill(rowSums.begin(), rowSums.end(), Factor{});
    // Rows are found by stride, not by width, so padding at the end of a row is skipped.
    const std::uint8_t* row = image.pixels + y * image.rowStride;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + x * static_cast<std::size_t>(image.channels);
      const double r = toLinear[pixel[0]], g = toLinear[pixel[1]], b = toLinear[pixel[2]];
      for (std::size_t i = 0; i < cx; ++i) {
        const double basis = cosX[i * width + x];
        rowSums[i].r += basis * r;
        rowSums[i].g += basis * g;
        rowSums[i].b += basis * b;
      }
    }
    for (std::size_t j = 0; j < cy; ++j) {
      const double basis = std::cos(std::numbers::pi * static_cast<double>(j * y) / image.height);
      for (std::size_t i = 0; i < cx; ++i) {
        auto& factor = factors[j * cx + i];
        factor.r += basis * rowSums[i].r;
        factor.g += basis * rowSums[i].g;
        factor.b += basis * rowSums[i].b;
      }
    }
  }
  const double pixelCount = static_cast<double>(width * height);
  for (std::size_t k = 0; k < factors.size(); ++k) {
    // The first basis function is 1 everywhere, so its factor is the plain mean colour; the others
    // are doubled here, and the decoder adds them up without further scaling.
    const double scale = (k == 0 ? 1.0 : 2.0) / pixelCount;
    factors[k].r *= scale;
    factors[k].g *= scale;
    factors[k].b *= scale;
  }

  std::string hash;
  // For 4 by 3 components this is 3 + 2 * 9 = 21; the largest case, 9 by 9, gives 80 and still
  // fits one digit.
  appendBase83(hash, (componentsX - 1) + (componentsY - 1) * 9, 1);
  double maximumValue = 1;
  if (factors.size() > 1) {
    double actualMaximum = 0;
    for (std::size_t k = 1; k < factors.size(); ++k) {
      actualMaximum = std::max({actualMaximum, std::abs(factors[k].r), std::abs(factors[k].g),
                                std::abs(factors[k].b)});
    }
    // A maximum of 0.25 gives floor(41.5 - 0.5) = 41, stored as one digit and read back as 42 /
    // 166. The encoder divides by that rounded value, not the exact one, to match the decoder; the
    // + 1 keeps it above zero for a flat image.
    const int quantised = std::clamp(static_cast<int>(std::floor(actualMaximum * 166 - 0.5)), 0, 82);
    maximumValue = (quantised + 1) / 166.0;
    appendBase83(hash, quantised, 1);
  } else {
    appendBase83(hash, 0, 1);
  }
  const auto& dc = factors[0];
  appendBase83(hash, (linearToSrgb(dc.r) << 16) + (linearToSrgb(dc.g) << 8) + linearToSrgb(dc.b), 4);
  // Maps -1, 0 and 1 to 0, 9 and 18. The square root gives small coefficients finer steps than
  // large ones.
  const auto quantise = [&](double value) {
    return std::clamp(static_cast<int>(std::floor(signPow(value / maximumValue, 0.5) * 9 + 9.5)), 0, 18);
  };
  for (std::size_t k = 1; k < factors.size(); ++k) {
    // Three base-19 digits reach at most 6858, just below 83 * 83 = 6889, so two characters are
    // enough.
    appendBase83(hash, quantise(factors[k].r) * 19 * 19 + quantise(factors[k].g) * 19 + quantise(factors[k].b),
                 2);
  }
  return hash;
}

// Returns width * height * 3 bytes, row by row without padding. `punch` scales every coefficient
// except the mean colour: 1 keeps the stored contrast and 0 gives a flat image.
std::vector<std::uint8_t> decodeBlurHash(std::string_view hash, int width, int height, double punch) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("A BlurHash is decoded to a positive size");
  if (hash.size() < 6) throw std::invalid_argument("A BlurHash is at least 6 characters long");
  const int sizeFlag = decodeBase83(hash.substr(0, 1));
  const int componentsX = sizeFlag % 9 + 1;
  const int componentsY = sizeFlag / 9 + 1;
  const auto count = static_cast<std::size_t>(componentsX * componentsY);
  // Once this holds, the fixed offsets used below stay inside the string.
  if (hash.size() != 4 + 2 * count) throw std::invalid_argument("A BlurHash's length does not match its components");
  const double maximumValue = (decodeBase83(hash.substr(1, 1)) + 1) / 166.0;

  std::vector<Factor> colors(count);
  const int dc = decodeBase83(hash.substr(2, 4));
  colors[0] = {srgbToLinear(dc >> 16), srgbToLinear(dc >> 8), srgbToLinear(dc)};
  // Reverses the encoder's square root by squaring with the sign kept: 9 becomes 0, 18 becomes the
  // full maximum and 0 its negative.
  const auto unquantise = [&](int value) { return signPow((value - 9) / 9.0, 2.0) * maximumValue * punch; };
  for (std::size_t k = 1; k < count; ++k) {
    const int ac = decodeBase83(hash.substr(4 + k * 2, 2));
    colors[k] = {unquantise(ac / (19 * 19)), unquantise((ac / 19) % 19), unquantise(ac % 19)};
  }

  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto cx = static_cast<std::size_t>(componentsX);
  const auto cy = static_cast<std::size_t>(componentsY);
  // Separable as in the encoder: the cosines of each axis once.
  std::vector<double> cosX(cx * w);
  for (std::size_t i = 0; i < cx; ++i) {
    for (std::size_t x = 0; x < w; ++x) cosX[i * w + x] = std::cos(std::numbers::pi * static_cast<double>(i * x) / width);
  }
  std::vector<double> cosY(cy * h);
  for (std::size_t j = 0; j < cy; ++j) {
    for (std::size_t y = 0; y < h; ++y) cosY[j * h + y] = std::cos(std::numbers::pi * static_cast<double>(j * y) / height);
  }
  std::vector<std::uint8_t> pixels(w * h * 3);
  std::vector<Factor> rowColors(cx);
  for (std::size_t y = 0; y < h; ++y) {
    // Folds the vertical terms into one colour per horizontal component for this row, so each
    // pixel then sums only cx terms instead of cx * cy.
    for (std::size_t i = 0; i < cx; ++i) {
      Factor sum;
      for (std::size_t j = 0; j < cy; ++j) {
        const double basis = cosY[j * h + y];
        const auto& color = colors[j * cx + i];
        sum.r += color.r * basis;
        sum.g += color.g * basis;
        sum.b += color.b * basis;
      }
      rowColors[i] = sum;
    }
    for (std::size_t x = 0; x < w; ++x) {
      Factor pixel;
      for (std::size_t i = 0; i < cx; ++i) {
        const double basis = cosX[i * w + x];
        pixel.r += rowColors[i].r * basis;
        pixel.g += rowColors[i].g * basis;
        pixel.b += rowColors[i].b * basis;
      }
      auto* out = &pixels[(y * w + x) * 3];
      out[0] = static_cast<std::uint8_t>(linearToSrgb(pixel.r));
      out[1] = static_cast<std::uint8_t>(linearToSrgb(pixel.g));
      out[2] = static_cast<std::uint8_t>(linearToSrgb(pixel.b));
    }
  }
  return pixels;
}

}  // namespace matrix
