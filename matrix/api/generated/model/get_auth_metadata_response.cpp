#include "matrix/api/generated/model/get_auth_metadata_response.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

using A = AccountManagementActionsSupported;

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
  return kActions.fromWire(text);
}

GetAuthMetadataResponse GetAuthMetadataResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "GetAuthMetadataResponse");
  std::optional<std::vector<AccountManagementActionsSupported>> actions;
  if (auto texts = read.optionalList<std::string>("account_management_actions_supported")) {
    actions.emplace();
    for (const auto& text : *texts) {
      // An action this client does not know reads as the profile page.
      actions->push_back(fromWire<A>(text).value_or(A::orgMatrixProfile));
    }
  }
  return {
      .accountManagementActionsSupported = std::move(actions),
      .accountManagementUri = read.optionalUri("account_management_uri"),
      .authorizationEndpoint = read.requiredUri("authorization_endpoint"),
      .codeChallengeMethodsSupported =
          read.requiredList<std::string>("code_challenge_methods_supported"),
      .deviceAuthorizationEndpoint = read.optionalUri("device_authorization_endpoint"),
      .grantTypesSupported = read.requiredList<std::string>("grant_types_supported"),
      .issuer = read.requiredUri("issuer"),
      .promptValuesSupported = read.optionalList<std::string>("prompt_values_supported"),
      .registrationEndpoint = read.requiredUri("registration_endpoint"),
      .responseModesSupported = read.requiredList<std::string>("response_modes_supported"),
      .responseTypesSupported = read.requiredList<std::string>("response_types_supported"),
      .revocationEndpoint = read.requiredUri("revocation_endpoint"),
      .tokenEndpoint = read.requiredUri("token_endpoint"),
  };
}

nlohmann::ordered_json GetAuthMetadataResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (accountManagementActionsSupported) {
    auto& list = json["account_management_actions_supported"] = nlohmann::ordered_json::array();
    for (const auto action : *accountManagementActionsSupported) list.push_back(wire(action));
  }
  if (accountManagementUri) json["account_management_uri"] = accountManagementUri->toString();
  json["authorization_endpoint"] = authorizationEndpoint.toString();
  json["code_challenge_methods_supported"] = codeChallengeMethodsSupported;
  if (deviceAuthorizationEndpoint) {
    json["device_authorization_endpoint"] = deviceAuthorizationEndpoint->toString();
  }
  json["grant_types_supported"] = grantTypesSupported;
  json["issuer"] = issuer.toString();
  if (promptValuesSupported) json["prompt_values_supported"] = *promptValuesSupported;
  json["registration_endpoint"] = registrationEndpoint.toString();
  json["response_modes_supported"] = responseModesSupported;
  json["response_types_supported"] = responseTypesSupported;
  json["revocation_endpoint"] = revocationEndpoint.toString();
  json["token_endpoint"] = tokenEndpoint.toString();
  return json;
}

}  // namespace matrix
