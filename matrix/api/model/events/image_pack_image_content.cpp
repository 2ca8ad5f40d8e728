/*
 * Reads and writes one pack image so that keys it does not know survive: they wait in sourceJson,
 * and toJson lays the known fields over a copy of it. Only "url" is required.
 */
#include "matrix/api/model/events/image_pack_image_content.hpp"

#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

ImagePackImageContent ImagePackImageContent::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw TypeError("ImagePackImageContent: not an object");
  ImagePackImageContent image;
  for (auto it = json.begin(); it != json.end(); ++it) {
    // "usage" is not skipped here, so the source list also stays in sourceJson, where toJson looks
    // it up.
    if (it.key() != "url" && it.key() != "body" && it.key() != "info") {
      image.sourceJson[it.key()] = it.value();
    }
  }
  const auto url = json.find("url");
  if (url == json.end() || !url->is_string()) {
    throw TypeError("ImagePackImageContent: \"url\" is not a String");
  }
  image.url = Uri::parse(url->get_ref<const std::string&>());
  image.body = tryGet<std::string>(json, "body");
  if (const auto* info = tryGetMapRef<std::string, nlohmann::ordered_json>(json, "info")) {
    image.info = *info;
  }
  image.usage = imagePackUsageFromJson(tryGetList<std::string>(json, "usage"));
  return image;
}

nlohmann::ordered_json ImagePackImageContent::toJson() const {
  nlohmann::ordered_json json = sourceJson.is_object() ? sourceJson : nlohmann::ordered_json::object();
  // Removes the source list first, so that a usage cleared since reading does not come back.
  json.erase("usage");
  json["url"] = url.toString();
  if (body) json["body"] = *body;
  if (info) json["info"] = *info;
  if (usage) {
    // The source list goes along with the current usage, since the parsed values alone do not show
    // what the source held.
    json["usage"] = imagePackUsageToJson(usage, tryGetList<std::string>(sourceJson, "usage"));
  }
  return json;
}

}  // namespace matrix
