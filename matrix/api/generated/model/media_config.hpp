#pragma once

#include <cstdint>
#include <optional>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The media repository's configuration.
struct MediaConfig {
  // The largest upload in bytes; nothing when no limit is known.
  std::optional<std::int64_t> mUploadSize;

  static constexpr auto fields =
      record::fields("MediaConfig", record::optional("m.upload.size", &MediaConfig::mUploadSize));

  bool operator==(const MediaConfig&) const = default;
};

}  // namespace matrix
