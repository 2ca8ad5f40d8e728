/*
 * Converts user directory answers between JSON and records. The response hands each element of
 * "results" to Profile for reading and writing, so the shape of one user is handled in a single
 * place.
 */
#include "matrix/api/generated/model/user_directory.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

Profile Profile::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "Profile";
  const RecordReader read(json, record);
  // The values are positional and must follow the order in which Profile declares its members.
  return {read.optionalUri("avatar_url"),
          read.optional<std::string>("display_name"),
          read.required<std::string>("user_id")};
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
  const RecordReader read(json, record);
  return {read.required<bool>("limited"),
          read.requiredListOf("results",
                       [](const nlohmann::json& element) { return Profile::fromJson(element); })};
}

nlohmann::ordered_json SearchUserDirectoryResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["limited"] = limited;
  // Set before the loop so that a search without hits writes "results": [] and not a missing key,
  // which the required read in fromJson depends on.
  json["results"] = nlohmann::ordered_json::array();
  for (const auto& profile : results) json["results"].push_back(profile.toJson());
  return json;
}

}  // namespace matrix
