#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// One login type a server offers. Keys it does not declare (the identity
// providers of single sign-on, for one) are kept and written back first.
struct LoginFlow {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<bool> getLoginToken{};
  std::string type{};

  static constexpr auto fields = record::fields(
      "LoginFlow", record::rest(&LoginFlow::additionalProperties),
      record::optional("get_login_token", &LoginFlow::getLoginToken),
      record::required("type", &LoginFlow::type));

  // The kept keys take no part.
  bool operator==(const LoginFlow& other) const {
    return getLoginToken == other.getLoginToken && type == other.type;
  }
};

}  // namespace matrix
