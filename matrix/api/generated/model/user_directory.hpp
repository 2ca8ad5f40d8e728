#pragma once

// The answer of a user directory search.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// One user found in the user directory. Its key is "display_name", unlike
// the profile's "displayname".
struct Profile {
  std::optional<Uri> avatarUrl;            // "avatar_url"
  std::optional<std::string> displayName;  // "display_name"
  std::string userId;                      // "user_id"

  static Profile fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const Profile&) const = default;
};

struct SearchUserDirectoryResponse {
  bool limited = false;          // "limited": more results than returned
  std::vector<Profile> results;  // "results"

  static SearchUserDirectoryResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const SearchUserDirectoryResponse&) const = default;
};

}  // namespace matrix
