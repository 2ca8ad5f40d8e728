#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_usage.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// One image of an emote or sticker pack. Keys this system does not read are
// kept in order in `sourceJson` and written back, so an edit loses nothing.
// Reading throws when "url" is missing, not text or no URI, or the JSON is no
// object.
struct ImagePackImageContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();  // holds the source "usage"
  Uri url;                                                                // an "mxc://" address
  std::optional<std::string> body;
  std::optional<nlohmann::ordered_json> info;  // an object
  std::optional<std::vector<ImagePackUsage>> usage;

  static constexpr auto fields = record::fields(
      "ImagePackImageContent", record::rest(&ImagePackImageContent::sourceJson),
      record::required("url", &ImagePackImageContent::url),
      record::lenient("body", &ImagePackImageContent::body),
      record::lenient<record::ObjectValue<nlohmann::ordered_json>>("info",
                                                                   &ImagePackImageContent::info),
      record::custom<ImagePackUsageField, ImagePackImageContent>("usage"));
};

}  // namespace matrix
