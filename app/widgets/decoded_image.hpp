#pragma once

// A picture ready to paint: media bytes decoded and scaled to the size they
// are shown at, once, off the main loop. Raster pictures give one frame;
// gzip-compressed Lottie JSON (an animated sticker) gives its frames.

#include <cairo.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/src/utils/bytes.hpp"

namespace tandrel::app {

// How a picture fills its box.
enum class ImageFit {
  // The whole box, cropping what sticks out.
  cover,
  // The whole picture, inside the box.
  contain,
  // The box exactly, stretched.
  fill,
};

struct DecodeRequest {
  // The size in device pixels; 0 takes the picture's own (or keeps its
  // aspect from the other side).
  int width = 0;
  int height = 0;
  ImageFit fit = ImageFit::cover;
  // Thumbnails scale with a cheaper filter.
  bool lowQuality = false;
  bool operator==(const DecodeRequest&) const = default;
};

struct DecodedImage {
  // Premultiplied ARGB32 image surfaces of the same size.
  std::vector<std::shared_ptr<cairo_surface_t>> frames;
  std::chrono::milliseconds frameDuration{0};
  int width = 0;
  int height = 0;

  bool animated() const { return frames.size() > 1; }
};

// The bytes are no picture that can be shown.
class ImageRenderException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Lottie JSON text of gzip data whose JSON is an object with "v"; none
// for anything else (inflating stops at kMaxInflatedSize).
std::optional<std::string> lottieJson(const matrix::Bytes& bytes);

// Decodes and scales; a pure function, safe on a worker thread. Throws
// ImageRenderException.
std::shared_ptr<const DecodedImage> decodeImage(const matrix::Bytes& bytes, DecodeRequest request);

}  // namespace tandrel::app
