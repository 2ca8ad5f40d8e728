/*
 * Maps the support contact roles to their wire strings and back through one compile-time table.
 */
#include "matrix/api/generated/model/get_wellknown_support_response.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// The third string is the C++ name, needed because "m.role.admin" and mRoleAdmin differ.
constexpr auto kRole =
    wireEnum<Role>("Role", {{Role::mRoleAdmin, "m.role.admin", "mRoleAdmin"},
                            {Role::mRoleSecurity, "m.role.security", "mRoleSecurity"}});

}  // namespace

std::string_view wire(Role role) { return kRole.wire(role); }

std::string toString(Role role) { return kRole.toString(role); }

template <>
std::optional<Role> fromWire<Role>(std::string_view text) { return kRole.fromWire(text); }

}  // namespace matrix
