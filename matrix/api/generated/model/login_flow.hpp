#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// One login type a server offers. Keys it does not declare (the identity
// providers of single sign-on, for one) are kept and written back first.
struct LoginFlow {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<bool> getLoginToken{};  // "get_login_token"
  std::string type{};                   // "type"

  static LoginFlow fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  // The kept keys take no part.
  bool operator==(const LoginFlow& other) const {
    return getLoginToken == other.getLoginToken && type == other.type;
  }
};

}  // namespace matrix
