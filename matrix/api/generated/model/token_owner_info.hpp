#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// Who the current access token belongs to.
struct TokenOwnerInfo {
  std::optional<std::string> deviceId{};  // "device_id"
  std::optional<bool> isGuest{};          // "is_guest"
  std::string userId{};                   // "user_id"

  static TokenOwnerInfo fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const TokenOwnerInfo&) const = default;
};

}  // namespace matrix
