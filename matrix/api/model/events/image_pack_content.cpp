#include "matrix/api/model/events/image_pack_content.hpp"

#include <stdexcept>
#include <utility>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/filter_map_extension.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

namespace {

using Images = nlohmann::ordered_map<std::string, ImagePackImageContent>;

// The older forms wrote shortcodes between colons.
std::string stripColons(const std::string& key) {
  if (key.starts_with(':') && key.ends_with(':')) {
    if (key.size() < 2) throw std::out_of_range("shortcode \":\"");
    return key.substr(1, key.size() - 2);
  }
  return key;
}

}  // namespace

ImagePackContent ImagePackContent::fromJson(const nlohmann::ordered_json& json) {
  ImagePackContent content;
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& key = it.key();
      if (key != "images" && key != "pack" && key != "emoticons" && key != "short") {
        content.sourceJson[key] = it.value();
      }
    }
  }

  const auto* pack = tryGetMapRef<std::string, nlohmann::ordered_json>(json, "pack");
  content.pack = ImagePackPackContent::fromJson(pack ? *pack : nlohmann::ordered_json::object());

  using Json = nlohmann::ordered_json;
  if (const auto* images = tryGetMapRef<std::string, Json>(json, "images")) {
    content.images = catchMap<Images>(*images, [](const std::string& key, const Json& value) {
      return std::pair{key, ImagePackImageContent::fromJson(value)};
    });
  } else if (const auto* emoticons = tryGetMapRef<std::string, Json>(json, "emoticons")) {
    content.images = catchMap<Images>(*emoticons, [](const std::string& key, const Json& value) {
      return std::pair{stripColons(key), ImagePackImageContent::fromJson(value)};
    });
  } else if (const auto* shortcodes = tryGetMapRef<std::string, std::string>(json, "short")) {
    content.images = catchMap<Images>(*shortcodes, [](const std::string& key, const Json& value) {
      ImagePackImageContent image;
      image.url = Uri::parse(value.get_ref<const std::string&>());
      return std::pair{stripColons(key), std::move(image)};
    });
  }
  return content;
}

nlohmann::ordered_json ImagePackContent::toJson() const {
  nlohmann::ordered_json json =
      sourceJson.is_object() ? sourceJson : nlohmann::ordered_json::object();
  nlohmann::ordered_json imagesJson = nlohmann::ordered_json::object();
  for (const auto& [shortcode, image] : images) imagesJson[shortcode] = image.toJson();
  json["images"] = std::move(imagesJson);
  json["pack"] = pack.toJson();
  return json;
}

ImagePackContent parsedImagePackContent(const BasicEvent& event) {
  return ImagePackContent::fromJson(event.content);
}

}  // namespace matrix
