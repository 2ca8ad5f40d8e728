/*
 * Wraps a profile with the two facts a cache needs, its age and whether it is outdated, and maps
 * all of it to and from one flat JSON object. fromProfile and profile convert between this and the
 * plain profile; the field table serves reading and writing.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/models/timestamp_value.hpp"

namespace matrix {

// A user's profile as the store caches it: the profile, whether it is known
// to be outdated, and when it was fetched.
struct CachedProfileInformation {
  // Profile keys without a member of their own, kept so that they survive storing and reading
  // back.
  nlohmann::json additionalProperties = nlohmann::json::object();
  std::optional<Uri> avatarUrl;
  std::optional<std::string> displayname;
  std::optional<std::string> mTz;
  bool outdated = false;
  Timestamp updated{};

  static CachedProfileInformation fromProfile(const ProfileInformation& profile, bool outdated,
                                              Timestamp updated) {
    // Filled by position, so the order must be that of the members. Swapping displayname and mTz
    // would compile, as both are optional strings.
    return {profile.additionalProperties,
            profile.avatarUrl,
            profile.displayname,
            profile.mTz,
            outdated,
            updated};
  }
  // Drops outdated and updated, so a caller that needs them must read them from this object.
  ProfileInformation profile() const { return {additionalProperties, avatarUrl, displayname, mTz}; }

  // "outdated" and "updated" sit beside the profile's own keys and are required, unlike the
  // profile fields.
  static constexpr auto fields = record::fields(
      "CachedProfileInformation", record::rest(&CachedProfileInformation::additionalProperties),
      record::optional<MxcUriValue>("avatar_url", &CachedProfileInformation::avatarUrl),
      record::optional("displayname", &CachedProfileInformation::displayname),
      record::optional("m.tz", &CachedProfileInformation::mTz),
      record::required("outdated", &CachedProfileInformation::outdated),
      record::required<MillisecondsValue>("updated", &CachedProfileInformation::updated));

  static CachedProfileInformation fromJson(const nlohmann::json& json) {
    return record::read<CachedProfileInformation>(json);
  }
  nlohmann::json toJson() const { return record::write<nlohmann::json>(*this); }

  // The kept keys take no part.
  bool operator==(const CachedProfileInformation& other) const {
    return avatarUrl == other.avatarUrl && displayname == other.displayname && mTz == other.mTz &&
           outdated == other.outdated && updated == other.updated;
  }
};

}  // namespace matrix
