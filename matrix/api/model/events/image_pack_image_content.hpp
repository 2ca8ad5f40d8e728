#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_usage.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// One image of an emote or sticker pack. Keys this system does not read are
// kept in order in `sourceJson` and written back, so an edit loses nothing.
struct ImagePackImageContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();  // holds the source "usage"
  Uri url;                                                                // an "mxc://" address
  std::optional<std::string> body;
  std::optional<nlohmann::ordered_json> info;  // an object
  std::optional<std::vector<ImagePackUsage>> usage;

  // Throws when "url" is missing, not text or no URI, or `json` is no object.
  static ImagePackImageContent fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
