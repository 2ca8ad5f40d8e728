#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The "summary" of a joined room in a sync answer. Each key is optional; a
// value of the wrong kind (also a hero that is no text) throws TypeError.
struct RoomSummary {
  std::optional<std::vector<std::string>> mHeroes;  // user ids
  std::optional<std::int64_t> mJoinedMemberCount;
  std::optional<std::int64_t> mInvitedMemberCount;

  static constexpr auto fields =
      record::fields("RoomSummary", record::optional("m.heroes", &RoomSummary::mHeroes),
                     record::optional("m.joined_member_count", &RoomSummary::mJoinedMemberCount),
                     record::optional("m.invited_member_count", &RoomSummary::mInvitedMemberCount));

  bool operator==(const RoomSummary&) const = default;
};

}  // namespace matrix
