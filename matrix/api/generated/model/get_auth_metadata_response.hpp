#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/wire_enum.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// What the account management page of an OIDC provider can do.
enum class AccountManagementActionsSupported {
  orgMatrixAccountDeactivate,  // "org.matrix.account_deactivate"
  orgMatrixCrossSigningReset,  // "org.matrix.cross_signing_reset"
  orgMatrixDeviceDelete,       // "org.matrix.device_delete"
  orgMatrixDeviceView,         // "org.matrix.device_view"
  orgMatrixDevicesList,        // "org.matrix.devices_list"
  orgMatrixProfile,            // "org.matrix.profile"
};

std::string_view wire(AccountManagementActionsSupported action);
// "AccountManagementActionsSupported.orgMatrixProfile".
std::string toString(AccountManagementActionsSupported action);
// The member with this wire string, or nothing (the metadata reads any other
// text as orgMatrixProfile).
template <>
std::optional<AccountManagementActionsSupported> fromWire<AccountManagementActionsSupported>(
    std::string_view text);

// The OAuth 2.0 authorization server metadata a homeserver publishes for
// OIDC sign-in.
struct GetAuthMetadataResponse {
  // "account_management_actions_supported"
  std::optional<std::vector<AccountManagementActionsSupported>> accountManagementActionsSupported{};
  std::optional<Uri> accountManagementUri{};                        // "account_management_uri"
  Uri authorizationEndpoint{};                                      // "authorization_endpoint"
  std::vector<std::string> codeChallengeMethodsSupported{};  // "code_challenge_methods_supported"
  std::optional<Uri> deviceAuthorizationEndpoint{};  // "device_authorization_endpoint"
  std::vector<std::string> grantTypesSupported{};                   // "grant_types_supported"
  Uri issuer{};                                                     // "issuer"
  std::optional<std::vector<std::string>> promptValuesSupported{};  // "prompt_values_supported"
  Uri registrationEndpoint{};                                       // "registration_endpoint"
  std::vector<std::string> responseModesSupported{};                // "response_modes_supported"
  std::vector<std::string> responseTypesSupported{};                // "response_types_supported"
  Uri revocationEndpoint{};                                         // "revocation_endpoint"
  Uri tokenEndpoint{};                                              // "token_endpoint"

  // TypeError or UriFormatException when a key is missing or malformed.
  static GetAuthMetadataResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetAuthMetadataResponse&) const = default;
};

}  // namespace matrix
