#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace matrix {

// The media repository's configuration.
struct MediaConfig {
  // "m.upload.size": the largest upload in bytes; nothing when no limit is known.
  std::optional<std::int64_t> mUploadSize;

  static MediaConfig fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const MediaConfig&) const = default;
};

}  // namespace matrix
