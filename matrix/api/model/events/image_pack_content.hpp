#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_image_content.hpp"
#include "matrix/api/model/events/image_pack_pack_content.hpp"

namespace matrix {

class BasicEvent;

// An emote or sticker pack ("im.ponies.room_emotes" state,
// "im.ponies.user_emotes" account data). Images keep the order of the source
// and unknown keys survive an edit; packs in the older "emoticons" or
// "short" form are read and written back in the "images" form.
struct ImagePackContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();
  nlohmann::ordered_map<std::string, ImagePackImageContent> images;  // by shortcode
  ImagePackPackContent pack;

  // Never fails: images that cannot be read are left out.
  static ImagePackContent fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

// Reads the event's content; the event type is not looked at.
// The event content has sorted keys, so images come in shortcode order here.
ImagePackContent parsedImagePackContent(const BasicEvent& event);

}  // namespace matrix
