/*
 * Turns media bytes into cairo surfaces already scaled for painting. decodeImage asks lottieJson
 * whether the bytes are gzip data holding Lottie JSON; if so decodeLottie renders frames with
 * rlottie, otherwise decodeRaster loads the bytes through gdk-pixbuf and scales them. Both paths
 * get their target size from boxFor and their pixel memory from newSurface. Calls share no state,
 * and a failure detected here is thrown as ImageRenderException.
 */
#include "app/widgets/decoded_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <rlottie.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/utils/gzip_inflate.hpp"
#include "matrix/api/utils/json_parse.hpp"

namespace tandrel::app {
namespace {

// Frames of one animation kept in memory at most; longer ones skip frames.
constexpr std::size_t kAnimationBudget = 16 * 1024 * 1024;

using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

std::shared_ptr<cairo_surface_t> newSurface(int width, int height) {
  std::shared_ptr<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                                           cairo_surface_destroy);
  // cairo reports a failed creation through an error surface and not through null, so the status
  // must be checked before pixels are written.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw ImageRenderException("No surface of that size can be made");
  }
  return surface;
}

// The box's size for a picture of this size: a missing side keeps the aspect.
std::pair<int, int> boxFor(int pictureWidth, int pictureHeight, const DecodeRequest& request) {
  int width = request.width;
  int height = request.height;
  // With no side given the picture keeps its own size. Past this line at least one side is
  // positive, so at most one of the next two lines acts.
  if (width <= 0 && height <= 0) return {pictureWidth, pictureHeight};
  // For a 400x200 picture and a request of 0x100 this gives 100 * 400 / 200 = 200. The minimum of
  // 1 keeps a very thin picture from rounding to nothing. The picture's sides must not be 0, since
  // they are divided by.
  if (width <= 0) width = std::max(1, static_cast<int>(std::lround(double(height) * pictureWidth / pictureHeight)));
  if (height <= 0) height = std::max(1, static_cast<int>(std::lround(double(width) * pictureHeight / pictureWidth)));
  return {width, height};
}

// Repacks gdk-pixbuf's separate colour bytes with straight alpha into cairo's 32-bit words with
// premultiplied alpha.
std::shared_ptr<cairo_surface_t> toSurface(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, and differently on each side, so each row's start is computed from its own
  // stride.
  const int inStride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* in = gdk_pixbuf_read_pixels(pixbuf);
  auto surface = newSurface(width, height);
  cairo_surface_flush(surface.get());
  auto* out = cairo_image_surface_get_data(surface.get());
  const int outStride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    const guint8* from = in + static_cast<std::ptrdiff_t>(y) * inStride;
    auto* to = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * outStride);
    for (int x = 0; x < width; ++x, from += channels) {
      // Without an alpha channel the pixel counts as opaque, and premultiplying by 255 leaves its
      // colours unchanged.
      const std::uint32_t alpha = channels == 4 ? from[3] : 0xFF;
      // Adding 127 rounds to the nearest value: 255 at alpha 128 gives (32640 + 127) / 255 = 128.
      const auto premultiply = [alpha](std::uint32_t value) { return (value * alpha + 127) / 255; };
      to[x] = alpha << 24 | premultiply(from[0]) << 16 | premultiply(from[1]) << 8 | premultiply(from[2]);
    }
  }
  // cairo must be told that its pixels were changed directly, or it may go on using what it cached
  // before.
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

struct LoaderSize {
  DecodeRequest request;
};

// Large pictures are decoded straight at about the size they are shown
// (JPEG decodes at a fraction for free), never below it.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const auto& request = static_cast<LoaderSize*>(data)->request;
  // Without a requested size the picture loads at its own size; the check on the picture's sides
  // also keeps the divisions below from dividing by 0.
  if (width <= 0 || height <= 0 || (request.width <= 0 && request.height <= 0)) return;
  const auto [boxWidth, boxHeight] = boxFor(width, height, request);
  const double scaleX = double(boxWidth) / width;
  const double scaleY = double(boxHeight) / height;
  // Fill shares the larger scale with cover, so that neither side is loaded too small for the
  // stretched box.
  const double scale = request.fit == ImageFit::contain ? std::min(scaleX, scaleY) : std::max(scaleX, scaleY);
  // From half size upwards, doubling would load at least the full picture, so nothing is gained. A
  // 4000x2000 picture covering 500x500 has scale 0.25 and is loaded at 2000x1000.
  if (scale >= 0.5) return;
  // Twice the size needed: the final scaling filters it down.
  const double load = scale * 2;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::ceil(width * load))),
                             std::max(1, static_cast<int>(std::ceil(height * load))));
}

Pixbuf loadPixbuf(const matrix::Bytes& bytes, const DecodeRequest& request) {
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
  LoaderSize size{request};
  // Connected before the first write, because the signal fires while the bytes are being fed in.
  // The request lives on this stack frame, which lasts past the closing of the loader.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &size);
  GError* error = nullptr;
  // A failed write has already filled the error, so the close below is given it only after a good
  // write: a GError must not be set twice.
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // Closed either way, or the loader complains when it is freed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) {
    std::string message = error ? error->message : "unknown format";
    g_clear_error(&error);
    throw ImageRenderException("The picture cannot be decoded: " + message);
  }
  // This pixbuf belongs to the loader. Applying the orientation returns a reference of our own,
  // which outlives the loader.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) throw ImageRenderException("The picture cannot be decoded");
  // Turned upright as the file says.
  return Pixbuf(gdk_pixbuf_apply_embedded_orientation(pixbuf), g_object_unref);
}

std::shared_ptr<const DecodedImage> decodeRaster(const matrix::Bytes& bytes, const DecodeRequest& request) {
  auto pixbuf = loadPixbuf(bytes, request);
  if (!pixbuf) throw ImageRenderException("The picture cannot be turned upright");
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  // Measured again from the loaded pixbuf: loading may have shrunk it, and turning it upright may
  // have swapped its sides.
  const auto [boxWidth, boxHeight] = boxFor(width, height, request);
  double scaleX = double(boxWidth) / width;
  double scaleY = double(boxHeight) / height;
  int outWidth = boxWidth;
  int outHeight = boxHeight;
  // For a 400x200 picture in a 100x100 box the scales are 0.25 and 0.5. Cover takes 0.5 and lets
  // the width stick out, contain takes 0.25 and shrinks the output to 100x50, and fill keeps both.
  switch (request.fit) {
    case ImageFit::cover: scaleX = scaleY = std::max(scaleX, scaleY); break;
    case ImageFit::contain:
      scaleX = scaleY = std::min(scaleX, scaleY);
      outWidth = std::max(1, static_cast<int>(std::lround(width * scaleX)));
      outHeight = std::max(1, static_cast<int>(std::lround(height * scaleY)));
      break;
    case ImageFit::fill: break;
  }
  Pixbuf scaled(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, outWidth, outHeight), g_object_unref);
  if (!scaled) throw ImageRenderException("No picture of that size can be made");
  // Centred: what sticks out is cut evenly on both sides.
  const double offsetX = (outWidth - width * scaleX) / 2;
  // Negative when the scaled picture is larger than the output: the 200x100 picture covering
  // 100x100 starts at x = -50.
  const double offsetY = (outHeight - height * scaleY) / 2;
  gdk_pixbuf_scale(pixbuf.get(), scaled.get(), 0, 0, outWidth, outHeight, offsetX, offsetY, scaleX, scaleY,
                   request.lowQuality ? GDK_INTERP_BILINEAR : GDK_INTERP_HYPER);
  auto image = std::make_shared<DecodedImage>();
  image->frames.push_back(toSurface(scaled.get()));
  image->width = outWidth;
  image->height = outHeight;
  return image;
}

std::shared_ptr<const DecodedImage> decodeLottie(const std::string& json, const DecodeRequest& request) {
  // The last argument keeps the parsed model out of rlottie's cache.
  auto animation = rlottie::Animation::loadFromData(json, "", "", false);
  if (!animation) throw ImageRenderException("The Lottie animation cannot be read");
  std::size_t naturalWidth = 0;
  std::size_t naturalHeight = 0;
  animation->size(naturalWidth, naturalHeight);
  if (naturalWidth == 0 || naturalHeight == 0) throw ImageRenderException("The Lottie animation has no size");
  const auto [width, height] = boxFor(static_cast<int>(naturalWidth), static_cast<int>(naturalHeight), request);
  const std::size_t total = std::max<std::size_t>(1, animation->totalFrame());
  const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  const std::size_t fitting = std::max<std::size_t>(1, kAnimationBudget / std::max<std::size_t>(1, frameBytes));
  // Rounded up so that the kept frames stay within the budget. At 512x512 a frame takes 1 MiB and
  // 16 fit; 180 frames give a step of 195 / 16 = 12, so 15 are rendered. When not even one fits,
  // the step is the total and only frame 0 remains.
  const std::size_t step = (total + fitting - 1) / fitting;
  auto image = std::make_shared<DecodedImage>();
  image->width = width;
  image->height = height;
  const double rate = animation->frameRate() > 0 ? animation->frameRate() : 30.0;
  // Each kept frame stands for the skipped ones too, so the speed stays the same: step 12 at 60
  // frames a second shows each for 200 ms.
  image->frameDuration = std::chrono::milliseconds(std::max<long>(1, std::lround(1000.0 * double(step) / rate)));
  for (std::size_t frame = 0; frame < total; frame += step) {
    auto surface = newSurface(width, height);
    cairo_surface_flush(surface.get());
    rlottie::Surface target(reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface.get())),
                            static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                            static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())));
    // The last argument tells rlottie to keep the aspect; only fill lets it stretch.
    animation->renderSync(frame, target, request.fit != ImageFit::fill);
    cairo_surface_mark_dirty(surface.get());
    image->frames.push_back(std::move(surface));
  }
  return image;
}

}  // namespace

std::optional<std::string> lottieJson(const matrix::Bytes& bytes) {
  if (!looksLikeGzip(bytes)) return std::nullopt;
  try {
    const auto inflated = inflateGzip(bytes);
    std::string text(inflated.begin(), inflated.end());
    // With a length given, this also rejects text containing a NUL byte.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    const auto json = matrix::parseJson(text);
    if (!json.is_object() || !json.contains("v")) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    // Broken gzip or JSON is an ordinary no, so decodeImage can still try the bytes as a raster
    // picture.
    return std::nullopt;
  }
}

std::shared_ptr<const DecodedImage> decodeImage(const matrix::Bytes& bytes, DecodeRequest request) {
  if (bytes.empty()) throw ImageRenderException("No bytes to decode");
  if (auto json = lottieJson(bytes)) return decodeLottie(*json, request);
  return decodeRaster(bytes, request);
}

}  // namespace tandrel::app
