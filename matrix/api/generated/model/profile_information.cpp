#include "matrix/api/generated/model/profile_information.hpp"

#include "matrix/api/generated/model/record_json.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {

using namespace record_json;

ProfileInformation ProfileInformation::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ProfileInformation";
  requireObject(json, record);
  ProfileInformation profile;
  if (auto avatar = readOptional<std::string>(json, "avatar_url")) {
    if (!avatar->starts_with("mxc://")) throw Exception("Uri not an mxc URI");
    profile.avatarUrl = Uri::parse(*avatar);
  }
  profile.displayname = readOptional<std::string>(json, "displayname");
  profile.mTz = readOptional<std::string>(json, "m.tz");
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == "avatar_url" || it.key() == "displayname" || it.key() == "m.tz") continue;
    profile.additionalProperties[it.key()] = it.value();
  }
  return profile;
}

nlohmann::ordered_json ProfileInformation::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (additionalProperties.is_object()) {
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
