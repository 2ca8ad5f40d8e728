#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace matrix {

// 8-bit RGB pixels, row by row; `channels` is 3, or 4 with an alpha byte that
// is ignored; `rowStride` is the distance in bytes from one row to the next.
struct RgbImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t rowStride = 0;
  int channels = 3;
};

// The BlurHash text of an image with `componentsX` by `componentsY` cosine
// components (each 1 to 9). Throws std::invalid_argument for an empty image or
// a component count outside that range.
std::string encodeBlurHash(const RgbImageView& image, int componentsX, int componentsY);

// The picture a BlurHash text stands for, `width` by `height` 8-bit RGB
// pixels row by row without padding; `punch` scales the contrast. Throws
// std::invalid_argument for a text that is no BlurHash (wrong length, a
// character outside its alphabet) or a size that is not positive.
std::vector<std::uint8_t> decodeBlurHash(std::string_view hash, int width, int height, double punch = 1.0);

}  // namespace matrix
