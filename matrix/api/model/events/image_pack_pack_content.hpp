#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/image_pack_usage.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// An address; a text that is no URI reads as absent.
struct TryParsedUriValue {
  template <class J>
  static std::optional<Uri> read(const BasicRecordReader<J>& in, std::string_view key,
                                 const J& value) {
    return Uri::tryParse(in.template as<std::string>(key, value));
  }
  template <class J>
  static J write(const Uri& uri) {
    return J(uri.toString());
  }
};

// The description of an emote or sticker pack, read leniently. Keys this
// system does not read are kept in order in `sourceJson` and written back.
struct ImagePackPackContent {
  nlohmann::ordered_json sourceJson = nlohmann::ordered_json::object();  // holds the source "usage"
  std::optional<std::string> displayName;
  std::optional<Uri> avatarUrl;
  std::optional<std::vector<ImagePackUsage>> usage;
  std::optional<std::string> attribution;

  static constexpr auto fields = record::fields(
      "ImagePackPackContent", record::rest(&ImagePackPackContent::sourceJson),
      record::lenient("display_name", &ImagePackPackContent::displayName),
      record::lenient<TryParsedUriValue>("avatar_url", &ImagePackPackContent::avatarUrl),
      record::custom<ImagePackUsageField, ImagePackPackContent>("usage"),
      record::lenient("attribution", &ImagePackPackContent::attribution));
};

}  // namespace matrix
