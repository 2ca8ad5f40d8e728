#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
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

// TypeError when "role" is missing or not one of the wire strings.
struct Contact {
  std::optional<std::string> emailAddress{};
  std::optional<std::string> matrixId{};
  Role role{};

  static constexpr auto fields = record::fields(
      "Contact", record::optional("email_address", &Contact::emailAddress),
      record::optional("matrix_id", &Contact::matrixId), record::required("role", &Contact::role));

  bool operator==(const Contact&) const = default;
};

// The server's support contacts and page (".well-known/matrix/support").
// One contact that cannot be read fails the whole answer.
struct GetWellknownSupportResponse {
  std::optional<std::vector<Contact>> contacts{};
  std::optional<Uri> supportPage{};

  static constexpr auto fields = record::fields(
      "GetWellknownSupportResponse",
      record::optional("contacts", &GetWellknownSupportResponse::contacts),
      record::optional("support_page", &GetWellknownSupportResponse::supportPage));

  bool operator==(const GetWellknownSupportResponse&) const = default;
};

}  // namespace matrix
