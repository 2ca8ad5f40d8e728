/*
 * Maps the account management actions to their wire strings and back through one compile-time
 * table. Lookup is strict here; the fallback for unknown actions is applied by ActionsOrProfile in
 * the header.
 */
#include "matrix/api/generated/model/get_auth_metadata_response.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

using A = AccountManagementActionsSupported;

// The dotted wire strings cannot be C++ identifiers, so each row also spells out the member name,
// which toString uses. For example, orgMatrixProfile is "org.matrix.profile" on the wire and
// "AccountManagementActionsSupported.orgMatrixProfile" as text.
constexpr auto kActions =
    wireEnum<A>("AccountManagementActionsSupported",
                {
                    {A::orgMatrixAccountDeactivate, "org.matrix.account_deactivate",
                     "orgMatrixAccountDeactivate"},
                    {A::orgMatrixCrossSigningReset, "org.matrix.cross_signing_reset",
                     "orgMatrixCrossSigningReset"},
                    {A::orgMatrixDeviceDelete, "org.matrix.device_delete", "orgMatrixDeviceDelete"},
                    {A::orgMatrixDeviceView, "org.matrix.device_view", "orgMatrixDeviceView"},
                    {A::orgMatrixDevicesList, "org.matrix.devices_list", "orgMatrixDevicesList"},
                    {A::orgMatrixProfile, "org.matrix.profile", "orgMatrixProfile"},
                });

}  // namespace

std::string_view wire(AccountManagementActionsSupported action) {
  return kActions.wire(action);
}

std::string toString(AccountManagementActionsSupported action) { return kActions.toString(action); }

template <>
std::optional<AccountManagementActionsSupported> fromWire<AccountManagementActionsSupported>(std::string_view text) {
  // Must stay empty for unknown text: returning a member here would hide the miss from callers
  // that need to see it.
  return kActions.fromWire(text);
}

}  // namespace matrix
