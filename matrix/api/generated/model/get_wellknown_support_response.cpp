#include "matrix/api/generated/model/get_wellknown_support_response.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kRole =
    wireEnum<Role>("Role", {{Role::mRoleAdmin, "m.role.admin", "mRoleAdmin"},
                            {Role::mRoleSecurity, "m.role.security", "mRoleSecurity"}});

}  // namespace

std::string_view wire(Role role) { return kRole.wire(role); }

std::string toString(Role role) { return kRole.toString(role); }

template <>
std::optional<Role> fromWire<Role>(std::string_view text) { return kRole.fromWire(text); }

Contact Contact::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "Contact");
  auto emailAddress = read.optional<std::string>("email_address");
  auto matrixId = read.optional<std::string>("matrix_id");
  const std::string roleText = read.required<std::string>("role");
  const auto role = fromWire<Role>(roleText);
  if (!role) throw TypeError("Contact: unknown role \"" + roleText + "\"");
  return {std::move(emailAddress), std::move(matrixId), *role};
}

nlohmann::ordered_json Contact::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (emailAddress) json["email_address"] = *emailAddress;
  if (matrixId) json["matrix_id"] = *matrixId;
  json["role"] = wire(role);
  return json;
}

GetWellknownSupportResponse GetWellknownSupportResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "GetWellknownSupportResponse");
  return {
      .contacts = read.optionalRecordList("contacts", Contact::fromJson),
      .supportPage = read.optionalUri("support_page"),
  };
}

nlohmann::ordered_json GetWellknownSupportResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (contacts) json["contacts"] = recordListToJson(*contacts);
  if (supportPage) json["support_page"] = supportPage->toString();
  return json;
}

}  // namespace matrix
