#include "matrix/api/generated/model/user_directory.hpp"

#include "matrix/api/generated/model/record_json.hpp"

namespace matrix {

using namespace record_json;

Profile Profile::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "Profile";
  requireObject(json, record);
  return {optionalUri(json, "avatar_url"),
          readOptional<std::string>(json, "display_name"),
          readRequired<std::string>(json, "user_id")};
}

nlohmann::ordered_json Profile::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (avatarUrl) json["avatar_url"] = avatarUrl->toString();
  if (displayName) json["display_name"] = *displayName;
  json["user_id"] = userId;
  return json;
}

SearchUserDirectoryResponse SearchUserDirectoryResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "SearchUserDirectoryResponse";
  requireObject(json, record);
  return {readRequired<bool>(json, "limited"),
          requiredList(json, "results",
                       [](const nlohmann::json& element) { return Profile::fromJson(element); })};
}

nlohmann::ordered_json SearchUserDirectoryResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["limited"] = limited;
  json["results"] = nlohmann::ordered_json::array();
  for (const auto& profile : results) json["results"].push_back(profile.toJson());
  return json;
}

}  // namespace matrix
