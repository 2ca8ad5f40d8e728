#pragma once

// The blurred preview of a picture drawn from its BlurHash text while the
// picture itself loads: rendered once per view, at no more than 32 pixels on
// its longer side, on a worker thread, and scaled up when drawn. Until then
// (and for a text that is no BlurHash) a plain box in the surface colour.

#include <gtkmm/drawingarea.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/widgets/decoded_image.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace tandrel::app {

// What the worker renders: the text and the preview's size in pixels.
struct BlurhashData {
  std::string hsh;
  int w = 0;
  int h = 0;

  nlohmann::json toJson() const;
  static BlurhashData fromJson(const nlohmann::json& json);
  bool operator==(const BlurhashData&) const = default;
};

// The preview's size for a view of this size: 32 on the longer side, the
// other in proportion, to the nearest whole pixel.
std::pair<int, int> blurHashPreviewSize(double width, double height);

// The preview; a pure function for the worker. Throws std::invalid_argument
// for a text that is no BlurHash.
std::shared_ptr<const DecodedImage> renderBlurHash(const BlurhashData& data);

class BlurHash : public Gtk::DrawingArea {
 public:
  BlurHash(std::string blurhash, double width, double height, ImageFit fit = ImageFit::cover);

  // Set once the preview is rendered.
  const std::shared_ptr<const DecodedImage>& preview() const { return preview_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string blurhash_;
  double width_;
  double height_;
  ImageFit fit_;
  std::shared_ptr<const DecodedImage> preview_;
  async::CancellationScope scope_;  // last
};

}  // namespace tandrel::app
