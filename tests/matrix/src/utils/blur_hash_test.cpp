/*
 * Compares the BlurHash encoder with fixed texts, decodes hashes back to pixels, and checks that
 * bad arguments and malformed texts raise std::invalid_argument. Encoder images are built pixel by
 * pixel in a padded buffer, while decoded images are packed RGB. Because the hash is lossy, the
 * round trip is held to an error bound and to the direction of its gradients, not to equal bytes.
 */
#include "matrix/src/utils/blur_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace matrix {
namespace {

using Pixel = std::function<std::vector<std::uint8_t>(int x, int y)>;

// An RGBA image (the alpha byte must be ignored) with padding after each row,
// so a wrong stride or channel count shows.
std::string hashOf(int width, int height, const Pixel& pixel, int componentsX, int componentsY) {
  // For width 5 a row takes 5 * 4 + 3 = 23 bytes; the last three keep the 0xAB fill and must not
  // influence the hash.
  const std::size_t stride = static_cast<std::size_t>(width) * 4 + 3;
  std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(height), 0xAB);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto rgb = pixel(x, y);
      auto* out = &pixels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      // Alpha changes from column to column, so reading it as a colour would change the hash. The
      // cast wraps: x = 6 gives 300, stored as 44.
      out[3] = static_cast<std::uint8_t>(x * 50);
    }
  }
  return encodeBlurHash({pixels.data(), width, height, stride, 4}, componentsX, componentsY);
}

// Each channel varies differently, so swapped channels or axes show. In the 7 by 5 cases red and
// green stay below 256, but blue wraps: at (6, 4) it is 480 % 256 = 224.
std::vector<std::uint8_t> pattern(int x, int y) {
  return {static_cast<std::uint8_t>((x * 36) % 256), static_cast<std::uint8_t>((y * 60) % 256),
          static_cast<std::uint8_t>((x * y * 20) % 256)};
}

// Expected texts come from a direct (unseparated) encoder written apart from
// this one after the published description.
TEST(BlurHashTest, MatchesTheReferenceEncoding) {
  struct Case {
    const char* name;
    int width, height;
    Pixel pixel;
    int componentsX, componentsY;
    std::string hash;
  };
  // The text length follows from the component counts as 4 + 2 * x * y: 28 characters for 4 by 3,
  // 6 for 1 by 1.
  const std::vector<Case> cases = {
      {"solid red", 5, 4, [](int, int) { return std::vector<std::uint8_t>{255, 0, 0}; }, 4, 3,
       "L~TI:j]9fQ]9|cwxfQwxfQfQfQfQ"},
      {"pattern", 7, 5, pattern, 4, 3, "LnFP[+7oWk%Fy_NHb0nUe8e@fUe-"},
      {"pattern, one component", 7, 5, pattern, 1, 1, "00FP[+"},
      {"white left half, black right half", 32, 8,
       [](int x, int) { return x < 16 ? std::vector<std::uint8_t>{255, 255, 255} : std::vector<std::uint8_t>{0, 0, 0}; },
       4, 3, "L~Lqe9~qt7IU%Mxuj[WBfQfQfQfQ"},
      {"pattern, 9 by 9", 7, 5, pattern, 9, 9,
       "|nFP[+7oWk%FJk%MFD-oFDy_NHb0nUWnnOWrnSWre8e@fUe-fOe?fTe,fT%vOsa]otWtouWpoxWpdaerfRetfSemfSesfS%|"
       "Okb0otWlo$WmouWmdaerfRetfSemfSesfS%vOsa]otWtouWpoxWpe8e@fUe-fOe?fTe,fT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashOf(c.width, c.height, c.pixel, c.componentsX, c.componentsY), c.hash) << c.name;
  }
}

TEST(BlurHashTest, RefusesEmptyImagesAndComponentCountsOutOfRange) {
  const std::vector<std::uint8_t> pixel = {1, 2, 3};
  // Each call breaks one argument of an otherwise valid one-pixel image: the width, then the
  // horizontal and the vertical count. Nine components are still accepted above, ten are not.
  EXPECT_THROW(encodeBlurHash({pixel.data(), 0, 1, 3, 3}, 4, 3), std::invalid_argument);
  EXPECT_THROW(encodeBlurHash({pixel.data(), 1, 1, 3, 3}, 0, 3), std::invalid_argument);
  EXPECT_THROW(encodeBlurHash({pixel.data(), 1, 1, 3, 3}, 4, 10), std::invalid_argument);
}

TEST(BlurHashTest, DecodesToThePictureItWasMadeFrom) {
  // One component: every pixel is the average colour.
  const auto plain = decodeBlurHash("00FP[+", 3, 2);
  // Decoded pixels have three bytes and no row padding: 3 * 2 * 3 = 18.
  ASSERT_EQ(plain.size(), 3u * 2u * 3u);
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    // The average is taken in linear light: the plain mean of the pattern's red, 0 to 216 in steps
    // of 36, would be 108, not 133.
    EXPECT_EQ((std::vector<std::uint8_t>{plain[i], plain[i + 1], plain[i + 2]}),
              (std::vector<std::uint8_t>{133, 152, 121}));
  }
  // A smooth picture comes back close to itself: red grows to the right,
  // blue downwards.
  const int size = 32;
  std::vector<std::uint8_t> original(static_cast<std::size_t>(size * size * 3));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      auto* p = &original[static_cast<std::size_t>((y * size + x) * 3)];
      // The largest value is 31 * 8 = 248, so the ramp does not wrap and stays smooth.
      p[0] = static_cast<std::uint8_t>(x * 8);
      p[1] = 128;
      p[2] = static_cast<std::uint8_t>(y * 8);
    }
  }
  const auto hash = encodeBlurHash({original.data(), size, size, static_cast<std::size_t>(size) * 3, 3}, 4, 3);
  const auto decoded = decodeBlurHash(hash, size, size);
  ASSERT_EQ(decoded.size(), original.size());
  double error = 0;
  for (std::size_t i = 0; i < original.size(); ++i) error += std::abs(int(decoded[i]) - int(original[i]));
  // Twelve components cannot hold the whole picture, so the mean difference per byte is bounded
  // instead of being zero.
  EXPECT_LT(error / static_cast<double>(original.size()), 16.0);
  const auto red = [&](int x, int y) { return decoded[static_cast<std::size_t>((y * size + x) * 3)]; };
  const auto blue = [&](int x, int y) { return decoded[static_cast<std::size_t>((y * size + x) * 3 + 2)]; };
  // Each gradient is sampled near both ends of its own axis, with the other coordinate fixed in
  // the middle.
  EXPECT_LT(red(1, 16), red(30, 16));
  EXPECT_LT(blue(16, 1), blue(16, 30));
}

TEST(BlurHashTest, RefusesTextsThatAreNoBlurHash) {
  // Among these are a 27 and a 29 character variant of a valid 28 character hash, and one of the
  // right length with a backslash, which is outside the alphabet.
  for (const char* text : {"", "L~TI:", "L~TI:j]9fQ]9|cwxfQwxfQfQfQf", "L~TI:j]9fQ]9|cwxfQwxfQfQfQfQQ",
                           "L~TI:j]9fQ]9|cwxf\\wxfQfQfQfQ"}) {
    EXPECT_THROW(decodeBlurHash(text, 4, 3), std::invalid_argument) << text;
  }
  // The text is valid here, so the refusal comes from the zero width alone.
  EXPECT_THROW(decodeBlurHash("L~TI:j]9fQ]9|cwxfQwxfQfQfQfQ", 0, 3), std::invalid_argument);
}

}  // namespace
}  // namespace matrix
