#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/presence_type.hpp"

namespace matrix {

// A user's presence as the server reports it.
struct GetPresenceResponse {
  std::optional<bool> currentlyActive;        // "currently_active"
  std::optional<std::int64_t> lastActiveAgo;  // "last_active_ago", milliseconds
  PresenceType presence = PresenceType::offline;  // "presence"
  std::optional<std::string> statusMsg;       // "status_msg"

  // TypeError when a field has the wrong kind or "presence" is no wire
  // string of PresenceType.
  static GetPresenceResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetPresenceResponse&) const = default;
};

}  // namespace matrix
