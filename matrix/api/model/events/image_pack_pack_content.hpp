#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_usage.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The description of an emote or sticker pack. Keys this system does not read
// are kept in order in `sourceJson` and written back.
struct ImagePackPackContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();  // holds the source "usage"
  std::optional<std::string> displayName;
  std::optional<Uri> avatarUrl;
  std::optional<std::vector<ImagePackUsage>> usage;
  std::optional<std::string> attribution;

  static ImagePackPackContent fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
