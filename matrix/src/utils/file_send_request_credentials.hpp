#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The parameters of a file send, kept in the local echo's unsigned section
// so that a failed send can be made again.
struct FileSendRequestCredentials {
  std::optional<std::string> inReplyTo;
  std::optional<std::string> editEventId;
  std::optional<std::int64_t> shrinkImageMaxDimension;
  std::optional<nlohmann::json> extraContent;  // an object

  static constexpr auto fields = record::fields(
      "FileSendRequestCredentials",
      record::optional("in_reply_to", &FileSendRequestCredentials::inReplyTo),
      record::optional("edit_event_id", &FileSendRequestCredentials::editEventId),
      record::optional("shrink_image_max_dimension", &FileSendRequestCredentials::shrinkImageMaxDimension),
      record::optional<record::ObjectValue<nlohmann::json>>("extra_content",
                                                            &FileSendRequestCredentials::extraContent));

  bool operator==(const FileSendRequestCredentials&) const = default;
};

}  // namespace matrix
