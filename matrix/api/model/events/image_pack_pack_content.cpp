/*
 * Reads and writes a pack's own description, keeping unknown keys in sourceJson as the images do.
 * No key is required, and unset fields are not written.
 */
#include "matrix/api/model/events/image_pack_pack_content.hpp"

#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

ImagePackPackContent ImagePackPackContent::fromJson(const nlohmann::ordered_json& json) {
  ImagePackPackContent pack;
  // Only an object iterator has a key; key() would throw on an array.
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (it.key() != "display_name" && it.key() != "avatar_url" && it.key() != "attribution") {
        pack.sourceJson[it.key()] = it.value();
      }
    }
  }
  pack.displayName = tryGet<std::string>(json, "display_name");
  // Goes through tryParse, as a pack can do without an avatar, while an image cannot do without
  // its url.
  if (const auto avatar = tryGet<std::string>(json, "avatar_url")) {
    pack.avatarUrl = Uri::tryParse(*avatar);
  }
  pack.usage = imagePackUsageFromJson(tryGetList<std::string>(json, "usage"));
  pack.attribution = tryGet<std::string>(json, "attribution");
  return pack;
}

nlohmann::ordered_json ImagePackPackContent::toJson() const {
  nlohmann::ordered_json json = sourceJson.is_object() ? sourceJson : nlohmann::ordered_json::object();
  // Dropped from the copy and written again only while usage is set; the lookup below reads
  // sourceJson, which still has the list.
  json.erase("usage");
  if (displayName) json["display_name"] = *displayName;
  if (avatarUrl) json["avatar_url"] = avatarUrl->toString();
  if (usage) {
    json["usage"] = imagePackUsageToJson(usage, tryGetList<std::string>(sourceJson, "usage"));
  }
  if (attribution) json["attribution"] = *attribution;
  return json;
}

}  // namespace matrix
