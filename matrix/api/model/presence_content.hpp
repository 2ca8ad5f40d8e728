#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/presence_type.hpp"

namespace matrix {

// The content of an "m.presence" event, read leniently.
struct PresenceContent {
  PresenceType presence = PresenceType::offline;  // offline unless an exact member name
  std::optional<std::int64_t> lastActiveAgo;      // "last_active_ago", milliseconds
  std::optional<std::string> statusMsg;           // "status_msg"
  std::optional<bool> currentlyActive;            // "currently_active"

  static PresenceContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

}  // namespace matrix
