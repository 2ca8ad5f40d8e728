// The heavy image steps of sending a photo: a 12-megapixel camera picture to
// an 800-pixel thumbnail with its BlurHash, the metadata of the full picture,
// and the BlurHash encoder alone.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <stdexcept>

#include "matrix/src/utils/blur_hash.hpp"
#include "matrix/src/utils/matrix_file.hpp"

namespace {

// Draws synthetic pictures in memory, encodes them as JPEG and PNG, and times thumbnailing,
// metadata and BlurHash work on them. The two encoded 4000 by 3000 pictures are function-local
// statics, made on first use and then shared by the benchmarks that need them. The BlurHash case
// skips the codecs and reads raw pixels. Pixbufs are GObjects, released by dropping a reference
// rather than by delete, hence the custom deleter.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A picture with detail everywhere, so the codecs do real work.
Pixbuf photo(int width, int height) {
  Pixbuf pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  auto* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are stepped by the stride because GdkPixbuf may pad them beyond width * 3 bytes.
      auto* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>((x * 7 + y * 3) & 0xff);
      p[1] = static_cast<guchar>((x ^ y) & 0xff);
      // Multiplication binds before the shift, and the shift before the mask: x = 10, y = 20 gives
      // 200 >> 6 = 3, beside 130 and 30 in the other two channels.
      p[2] = static_cast<guchar>((x * y >> 6) & 0xff);
    }
  }
  return pixbuf;
}

matrix::Bytes encode(GdkPixbuf* pixbuf, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first nullptr declines error details, the second ends the option list.
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr)) {
    throw std::runtime_error("encoding failed");
  }
  matrix::Bytes bytes(buffer, buffer + size);
  // GLib allocated the buffer, so it is released with g_free once the bytes are copied.
  g_free(buffer);
  return bytes;
}

const matrix::Bytes& cameraJpeg() {
  // The temporary Pixbuf lives until the end of the full expression, so the raw pointer stays
  // valid throughout encode.
  static const matrix::Bytes bytes = encode(photo(4000, 3000).get(), "jpeg");
  return bytes;
}

const matrix::Bytes& cameraPng() {
  static const matrix::Bytes bytes = encode(photo(4000, 3000).get(), "png");
  return bytes;
}

void BM_ThumbnailOfCameraJpeg(benchmark::State& state) {
  const matrix::MatrixImageFileResizeArguments arguments{cameraJpeg(), 800, "photo.jpg", true};
  for (auto _ : state) benchmark::DoNotOptimize(matrix::MatrixImageFile::resizeImplementation(arguments));
}
BENCHMARK(BM_ThumbnailOfCameraJpeg)->Unit(benchmark::kMillisecond);

void BM_ThumbnailOfCameraPng(benchmark::State& state) {
  const matrix::MatrixImageFileResizeArguments arguments{cameraPng(), 800, "photo.png", true};
  for (auto _ : state) benchmark::DoNotOptimize(matrix::MatrixImageFile::resizeImplementation(arguments));
}
BENCHMARK(BM_ThumbnailOfCameraPng)->Unit(benchmark::kMillisecond);

void BM_MetadataOfCameraJpeg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(matrix::MatrixImageFile::calcMetadataImplementation(cameraJpeg()));
}
BENCHMARK(BM_MetadataOfCameraJpeg)->Unit(benchmark::kMillisecond);

void BM_BlurHash(benchmark::State& state) {
  const auto side = static_cast<int>(state.range(0));
  // Keeps the camera's 4:3 shape: 800 gives 800 by 600, 4000 gives 4000 by 3000.
  const auto pixbuf = photo(side, side * 3 / 4);
  const matrix::RgbImageView view{gdk_pixbuf_read_pixels(pixbuf.get()), gdk_pixbuf_get_width(pixbuf.get()),
                                  gdk_pixbuf_get_height(pixbuf.get()),
                                  static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get())), 3};
  for (auto _ : state) benchmark::DoNotOptimize(matrix::encodeBlurHash(view, 4, 3));
  // Items are pixels, 480,000 per iteration at side 800, so the rates of both sizes can be
  // compared.
  state.SetItemsProcessed(state.iterations() * view.width * view.height);
}
BENCHMARK(BM_BlurHash)->Arg(800)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
