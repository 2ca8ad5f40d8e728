#include "matrix/src/utils/blur_hash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace matrix {
namespace {

constexpr std::string_view kBase83 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

void appendBase83(std::string& out, int value, int length) {
  int divisor = 1;
  for (int i = 1; i < length; ++i) divisor *= 83;
  for (int i = 0; i < length; ++i) {
    out += kBase83[static_cast<std::size_t>((value / divisor) % 83)];
    divisor /= 83;
  }
}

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

int linearToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return static_cast<int>(v * 12.92 * 255 + 0.5);
  return static_cast<int>((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

double signPow(double value, double exponent) {
  return std::copysign(std::pow(std::abs(value), exponent), value);
}

struct Factor {
  double r = 0, g = 0, b = 0;
};

}  // namespace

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
    const double scale = (k == 0 ? 1.0 : 2.0) / pixelCount;
    factors[k].r *= scale;
    factors[k].g *= scale;
    factors[k].b *= scale;
  }

  std::string hash;
  appendBase83(hash, (componentsX - 1) + (componentsY - 1) * 9, 1);
  double maximumValue = 1;
  if (factors.size() > 1) {
    double actualMaximum = 0;
    for (std::size_t k = 1; k < factors.size(); ++k) {
      actualMaximum = std::max({actualMaximum, std::abs(factors[k].r), std::abs(factors[k].g),
                                std::abs(factors[k].b)});
    }
    const int quantised = std::clamp(static_cast<int>(std::floor(actualMaximum * 166 - 0.5)), 0, 82);
    maximumValue = (quantised + 1) / 166.0;
    appendBase83(hash, quantised, 1);
  } else {
    appendBase83(hash, 0, 1);
  }
  const auto& dc = factors[0];
  appendBase83(hash, (linearToSrgb(dc.r) << 16) + (linearToSrgb(dc.g) << 8) + linearToSrgb(dc.b), 4);
  const auto quantise = [&](double value) {
    return std::clamp(static_cast<int>(std::floor(signPow(value / maximumValue, 0.5) * 9 + 9.5)), 0, 18);
  };
  for (std::size_t k = 1; k < factors.size(); ++k) {
    appendBase83(hash, quantise(factors[k].r) * 19 * 19 + quantise(factors[k].g) * 19 + quantise(factors[k].b),
                 2);
  }
  return hash;
}

}  // namespace matrix
