#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_image_content.hpp"
#include "matrix/api/model/events/image_pack_pack_content.hpp"
#include "matrix/api/utils/filter_map_extension.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

class BasicEvent;

using ImagePackImages = nlohmann::ordered_map<std::string, ImagePackImageContent>;

// The images by shortcode, in the order they came; an image that cannot be
// read is left out. Without an "images" object the older forms are read:
// "emoticons" (images under shortcodes between colons) or "short" (URL texts).
// Those keys are never kept: the images are written back in the newer form.
struct ImagePackImagesField {
  template <class J, class R>
  static void read(const BasicRecordReader<J>& in, std::string_view key, R& pack) {
    pack.sourceJson.erase("emoticons");
    pack.sourceJson.erase("short");
    const J& json = in.json();
    if (const J* images = tryGetMapRef<std::string, J>(json, key)) {
      pack.images =
          catchMap<ImagePackImages>(*images, [](const std::string& shortcode, const J& image) {
            return std::pair{shortcode, record::read<ImagePackImageContent>(image)};
          });
    } else if (const J* emoticons = tryGetMapRef<std::string, J>(json, "emoticons")) {
      pack.images =
          catchMap<ImagePackImages>(*emoticons, [](const std::string& shortcode, const J& image) {
            return std::pair{stripColons(shortcode), record::read<ImagePackImageContent>(image)};
          });
    } else if (const J* shortcodes = tryGetMapRef<std::string, std::string>(json, "short")) {
      pack.images =
          catchMap<ImagePackImages>(*shortcodes, [](const std::string& shortcode, const J& url) {
            ImagePackImageContent image;
            image.url = Uri::parse(url.template get_ref<const std::string&>());
            return std::pair{stripColons(shortcode), std::move(image)};
          });
    }
  }
  template <class J, class R>
  static void write(J& json, std::string_view key, const R& pack) {
    J images = J::object();
    for (const auto& [shortcode, image] : pack.images) images[shortcode] = record::write<J>(image);
    json[std::string(key)] = std::move(images);
  }

 private:
  // The older forms wrote shortcodes between colons.
  static std::string stripColons(const std::string& shortcode) {
    if (shortcode.starts_with(':') && shortcode.ends_with(':')) {
      if (shortcode.size() < 2) throw std::out_of_range("shortcode \":\"");
      return shortcode.substr(1, shortcode.size() - 2);
    }
    return shortcode;
  }
};

// An emote or sticker pack ("im.ponies.room_emotes" state,
// "im.ponies.user_emotes" account data). Images keep the order of the source
// and unknown keys survive an edit. Reading never fails.
struct ImagePackContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();
  ImagePackImages images;  // by shortcode
  ImagePackPackContent pack;

  static constexpr auto fields =
      record::fields("ImagePackContent", record::rest(&ImagePackContent::sourceJson),
                     record::custom<ImagePackImagesField, ImagePackContent>("images"),
                     record::lenient("pack", &ImagePackContent::pack));
};

// Reads the event's content; the event type is not looked at.
// The event content has sorted keys, so images come in shortcode order here.
ImagePackContent parsedImagePackContent(const BasicEvent& event);

}  // namespace matrix
