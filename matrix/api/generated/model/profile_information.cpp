/*
 * Reads and writes a user profile, checking the avatar address on the way in and carrying unknown
 * keys through in both directions.
 */
#include "matrix/api/generated/model/profile_information.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {

ProfileInformation ProfileInformation::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ProfileInformation";
  const RecordReader read(json, record);
  ProfileInformation profile;
  if (auto avatar = read.optional<std::string>("avatar_url")) {
    if (!avatar->starts_with("mxc://")) throw Exception("Uri not an mxc URI");
    profile.avatarUrl = Uri::parse(*avatar);
  }
  profile.displayname = read.optional<std::string>("displayname");
  profile.mTz = read.optional<std::string>("m.tz");
  profile.additionalProperties = read.otherKeys({"avatar_url", "displayname", "m.tz"});
  return profile;
}

nlohmann::ordered_json ProfileInformation::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (additionalProperties.is_object()) {
    // Kept keys sit in a sorted json object and are copied one by one into the ordered one: they
    // come out alphabetically, ahead of the known keys, which overwrite any of the same name.
    for (auto it = additionalProperties.begin(); it != additionalProperties.end(); ++it) {
      json[it.key()] = it.value();
    }
  }
  if (avatarUrl) json["avatar_url"] = avatarUrl->toString();
  if (displayname) json["displayname"] = *displayname;
  if (mTz) json["m.tz"] = *mTz;
  return json;
}

bool ProfileInformation::operator==(const ProfileInformation& other) const {
  return avatarUrl == other.avatarUrl && displayname == other.displayname && mTz == other.mTz;
}

}  // namespace matrix
