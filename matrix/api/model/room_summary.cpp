/*
 * Converts a room summary to and from JSON, keeping a missing key apart from a present one in both
 * directions.
 */
#include "matrix/api/model/room_summary.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

RoomSummary RoomSummary::fromJson(const nlohmann::json& json) {
  RoomSummary summary;
  if (auto heroes = readOptional<JsonList>(json, "m.heroes")) {
    // Set before the loop, so an empty hero list is kept as an empty vector and written back as
    // [], unlike a missing key.
    summary.mHeroes.emplace();
    summary.mHeroes->reserve(heroes->size());
    for (const auto& hero : *heroes) {
      // One hero of another kind fails the whole summary; the heroes read so far are discarded
      // with it.
      if (!hero.is_string()) {
        throw TypeError("Expected \"String\" in \"m.heroes\" but got \"" +
                        std::string(jsonKindName(hero)) + "\"");
      }
      summary.mHeroes->push_back(hero.get<std::string>());
    }
  }
  summary.mJoinedMemberCount = readOptional<std::int64_t>(json, "m.joined_member_count");
  summary.mInvitedMemberCount = readOptional<std::int64_t>(json, "m.invited_member_count");
  return summary;
}

nlohmann::json RoomSummary::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (mHeroes) json["m.heroes"] = *mHeroes;
  if (mJoinedMemberCount) json["m.joined_member_count"] = *mJoinedMemberCount;
  if (mInvitedMemberCount) json["m.invited_member_count"] = *mInvitedMemberCount;
  return json;
}

}  // namespace matrix
