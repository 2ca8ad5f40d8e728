/*
 * Holds a user's presence and maps it to and from JSON. The factories turn a relative activity
 * time into a timestamp, and the field table drives both fromJson and toJson, so the two cannot
 * drift apart.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/api/generated/model/get_presence_response.hpp"
#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/models/timestamp_value.hpp"

namespace matrix {

// The last known presence of one user, as the store's presence table keeps it.
struct CachedPresence {
  PresenceType presence = PresenceType::offline;
  // Unset when the activity time is unknown or was out of range; the other fields are still valid
  // then.
  std::optional<Timestamp> lastActiveTimestamp;
  std::optional<std::string> statusMsg;
  std::optional<bool> currentlyActive;
  std::string userId;

  // `lastActiveAgo` (milliseconds) counts back from now on the current clock.
  static CachedPresence make(PresenceType presence, std::optional<std::int64_t> lastActiveAgo,
                             std::optional<std::string> statusMsg,
                             std::optional<bool> currentlyActive, std::string userId);
  static CachedPresence fromPresenceResponse(const GetPresenceResponse& response,
                                             std::string userId);

  // The keys are the stored format: after a renaming, rows written earlier lose that value or, for
  // the required "presence" and "user_id", can no longer be read. A new member needs an entry here
  // to be stored.
  static constexpr auto fields =
      record::fields("CachedPresence", record::required("presence", &CachedPresence::presence),
                     record::optional<MillisecondsValue>("last_active_timestamp",
                                                         &CachedPresence::lastActiveTimestamp),
                     record::optional("status_msg", &CachedPresence::statusMsg),
                     record::optional("currently_active", &CachedPresence::currentlyActive),
                     record::required("user_id", &CachedPresence::userId));

  static CachedPresence fromJson(const nlohmann::json& json) {
    return record::read<CachedPresence>(json);
  }
  nlohmann::json toJson() const { return record::write<nlohmann::json>(*this); }

  bool operator==(const CachedPresence&) const = default;
};

}  // namespace matrix
