#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

// Identifies one pusher.
struct PusherId {
  std::string appId;    // "app_id"
  std::string pushkey;  // "pushkey"

  // TypeError when a key is missing or not text.
  static PusherId fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PusherId&) const = default;
};

}  // namespace matrix
