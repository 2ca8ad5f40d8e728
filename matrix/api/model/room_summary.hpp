#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

// The "summary" of a joined room in a sync answer.
struct RoomSummary {
  std::optional<std::vector<std::string>> mHeroes;  // "m.heroes", user ids
  std::optional<std::int64_t> mJoinedMemberCount;   // "m.joined_member_count"
  std::optional<std::int64_t> mInvitedMemberCount;  // "m.invited_member_count"

  // Each field is optional; a value of the wrong kind (also a hero that is
  // no text) throws TypeError.
  static RoomSummary fromJson(const nlohmann::json& json);

  // Writes only the fields that are set.
  nlohmann::json toJson() const;
};

}  // namespace matrix
