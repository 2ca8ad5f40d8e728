#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/wire_enum.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The role of a support contact.
enum class Role {
  mRoleAdmin,     // "m.role.admin"
  mRoleSecurity,  // "m.role.security"
};

std::string_view wire(Role role);
// "Role.mRoleAdmin".
std::string toString(Role role);
// The member with exactly this wire string; none for any other text.
template <>
std::optional<Role> fromWire<Role>(std::string_view text);

struct Contact {
  std::optional<std::string> emailAddress{};  // "email_address"
  std::optional<std::string> matrixId{};      // "matrix_id"
  Role role{};                                // "role"

  // TypeError when "role" is missing or not one of the wire strings.
  static Contact fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const Contact&) const = default;
};

// The server's support contacts and page (".well-known/matrix/support").
struct GetWellknownSupportResponse {
  std::optional<std::vector<Contact>> contacts{};  // "contacts"
  std::optional<Uri> supportPage{};                // "support_page"

  // One contact that cannot be read fails the whole answer.
  static GetWellknownSupportResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetWellknownSupportResponse&) const = default;
};

}  // namespace matrix
