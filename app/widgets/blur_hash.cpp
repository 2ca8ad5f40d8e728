/*
 * Renders a small preview on a worker and stretches it over the view. The constructor works out
 * the preview's size and spawns the job; its result lands in preview_ and queues a draw, and
 * on_draw() paints the plain box first in either case. An unusable size or an invalid text leaves
 * just the box.
 */
#include "app/widgets/blur_hash.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/blur_hash.hpp"

namespace tandrel::app {

nlohmann::json BlurhashData::toJson() const { return {{"hsh", hsh}, {"w", w}, {"h", h}}; }

BlurhashData BlurhashData::fromJson(const nlohmann::json& json) {
  // at() throws on a missing key instead of leaving a default.
  return {json.at("hsh").get<std::string>(), json.at("w").get<int>(), json.at("h").get<int>()};
}

std::pair<int, int> blurHashPreviewSize(double width, double height) {
  // 1600 by 900 gives 32 by 18. An extreme shape can round to zero, as 3200 by 40 does (32 / 80 =
  // 0.4), so callers must check both sides. The height must not be zero.
  const double ratio = width / height;
  if (ratio > 1) return {32, static_cast<int>(std::lround(32 / ratio))};
  return {static_cast<int>(std::lround(32 * ratio)), 32};
}

std::shared_ptr<const DecodedImage> renderBlurHash(const BlurhashData& data) {
  const auto rgb = matrix::decodeBlurHash(data.hsh, data.w, data.h);
  std::shared_ptr<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, data.w, data.h),
                                           cairo_surface_destroy);
  cairo_surface_flush(surface.get());
  auto* out = cairo_image_surface_get_data(surface.get());
  // Cairo may pad its rows, so each row starts at a multiple of the stride, not of the width.
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < data.h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < data.w; ++x) {
      const auto* p = &rgb[static_cast<std::size_t>((y * data.w + x) * 3)];
      // A pixel is one native-endian 32-bit word with red above green above blue; the decoded data
      // has three bytes per pixel.
      row[x] = 0xFF000000u | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }
  }
  // Cairo must be told about pixels written behind its back, just as it had to be flushed before.
  cairo_surface_mark_dirty(surface.get());
  auto image = std::make_shared<DecodedImage>();
  image->frames.push_back(std::move(surface));
  image->width = data.w;
  image->height = data.h;
  return image;
}

BlurHash::BlurHash(std::string blurhash, double width, double height, ImageFit fit)
    : blurhash_(std::move(blurhash)), width_(width), height_(height), fit_(fit) {
  set_size_request(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  if (width <= 0 || height <= 0) return;
  const auto [w, h] = blurHashPreviewSize(width, height);
  if (w <= 0 || h <= 0) return;
  scope_.spawn([this, data = BlurhashData{blurhash_, w, h}]() -> async::Future<void> {
    try {
      // The worker gets its own copy of the data and does not touch the widget.
      preview_ = co_await async::runInBackground([data] { return renderBlurHash(data); });
      queue_draw();
    } catch (const std::invalid_argument&) {
      // The plain box stays.
    }
  });
}

bool BlurHash::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  Gdk::RGBA surface;
  if (!get_style_context()->lookup_color("surfaceContainer", surface)) surface.set_rgba(0.5, 0.5, 0.5, 0.2);
  cr->set_source_rgba(surface.get_red(), surface.get_green(), surface.get_blue(), surface.get_alpha());
  cr->paint();
  if (!preview_) return true;
  double scaleX = width / preview_->width;
  double scaleY = height / preview_->height;
  // A 32 by 18 preview in a 320 by 200 view has scales 10 and 11.1. Cover takes 11.1 and loses
  // some width to the clip; contain takes 10 and is 180 high. Otherwise each axis keeps its own
  // scale.
  if (fit_ == ImageFit::cover) scaleX = scaleY = std::max(scaleX, scaleY);
  if (fit_ == ImageFit::contain) scaleX = scaleY = std::min(scaleX, scaleY);
  cr->save();
  cr->rectangle(0, 0, width, height);
  cr->clip();
  cr->translate((width - preview_->width * scaleX) / 2, (height - preview_->height * scaleY) / 2);
  cr->scale(scaleX, scaleY);
  cairo_set_source_surface(cr->cobj(), preview_->frames.front().get(), 0, 0);
  // Smooth when scaled up: the preview is a handful of pixels.
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_BILINEAR);
  // Repeats the edge pixels outward; without it, smoothing would fade the borders into
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr->cobj()), CAIRO_EXTEND_PAD);
  cr->paint();
  cr->restore();
  return true;
}

}  // namespace tandrel::app
