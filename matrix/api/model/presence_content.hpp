#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// The content of an "m.presence" event, read leniently: a value of another
// kind, or a presence that is no exact member name, reads as missing.
struct PresenceContent {
  PresenceType presence = PresenceType::offline;
  std::optional<std::int64_t> lastActiveAgo;  // milliseconds
  std::optional<std::string> statusMsg;
  std::optional<bool> currentlyActive;

  static constexpr auto fields = record::fields(
      "PresenceContent", record::lenient("presence", &PresenceContent::presence),
      record::lenient("last_active_ago", &PresenceContent::lastActiveAgo),
      record::lenient("status_msg", &PresenceContent::statusMsg),
      record::lenient("currently_active", &PresenceContent::currentlyActive));

  bool operator==(const PresenceContent&) const = default;
};

}  // namespace matrix
