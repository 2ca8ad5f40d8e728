#pragma once

// The answer of a user directory search.

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// One user found in the user directory. Its key is "display_name", unlike
// the profile's "displayname".
struct Profile {
  std::optional<Uri> avatarUrl;
  std::optional<std::string> displayName;
  std::string userId;

  static constexpr auto fields =
      record::fields("Profile", record::optional("avatar_url", &Profile::avatarUrl),
                     record::optional("display_name", &Profile::displayName),
                     record::required("user_id", &Profile::userId));

  bool operator==(const Profile&) const = default;
};

struct SearchUserDirectoryResponse {
  bool limited = false;  // more results than returned
  std::vector<Profile> results;

  static constexpr auto fields = record::fields(
      "SearchUserDirectoryResponse",
      record::required("limited", &SearchUserDirectoryResponse::limited),
      record::required("results", &SearchUserDirectoryResponse::results));

  bool operator==(const SearchUserDirectoryResponse&) const = default;
};

}  // namespace matrix
