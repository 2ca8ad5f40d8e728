/*
 * Holds the owner of an access token, of which only the user id is required.
 */
#pragma once

#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// Who the current access token belongs to.
struct TokenOwnerInfo {
  std::optional<std::string> deviceId{};
  // None means the answer did not say. Testing the optional itself is true even for a set false,
  // so read the value through it.
  std::optional<bool> isGuest{};
  std::string userId{};

  static constexpr auto fields = record::fields(
      "TokenOwnerInfo", record::optional("device_id", &TokenOwnerInfo::deviceId),
      record::optional("is_guest", &TokenOwnerInfo::isGuest),
      record::required("user_id", &TokenOwnerInfo::userId));

  bool operator==(const TokenOwnerInfo&) const = default;
};

}  // namespace matrix
