#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// A user's profile. Keys other than the known ones are kept and written back.
struct ProfileInformation {
  nlohmann::json additionalProperties = nlohmann::json::object();  // every other key
  std::optional<Uri> avatarUrl;            // "avatar_url", an "mxc://" address
  std::optional<std::string> displayname;  // "displayname"
  std::optional<std::string> mTz;          // "m.tz", the user's time zone

  // TypeError when a known key has the wrong kind; Exception "Uri not an mxc
  // URI" when the avatar is not an "mxc://" address.
  static ProfileInformation fromJson(const nlohmann::json& json);
  // The kept keys first, then the known ones that are set.
  nlohmann::ordered_json toJson() const;

  // The kept keys take no part.
  bool operator==(const ProfileInformation& other) const;
};

}  // namespace matrix
