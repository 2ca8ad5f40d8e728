/*
 * Declares the typed form of the OIDC server metadata and the enum of account page actions. A
 * constexpr table ties each JSON key to a member and marks it required or optional. The action
 * list alone names its own codec, ActionsOrProfile, so that one unknown action does not make the
 * whole metadata unreadable.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/api/utils/record.hpp"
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

// An action this client does not know reads as the profile page.
struct ActionsOrProfile {
  // Reads the entries as strings and looks each one up, replacing a miss with orgMatrixProfile. A
  // list of "org.matrix.device_view" and "org.example.other" becomes orgMatrixDeviceView,
  // orgMatrixProfile. Entries are not merged, so two unknown actions give the profile action
  // twice, and their original text is lost.
  template <class J>
  static std::vector<AccountManagementActionsSupported> read(const BasicRecordReader<J>& in,
                                                             std::string_view key,
                                                             const J& value) {
    return in.listOf(key, value, [&](const J& entry) {
      return fromWire<AccountManagementActionsSupported>(in.template as<std::string>(key, entry))
          .value_or(AccountManagementActionsSupported::orgMatrixProfile);
    });
  }
  // Writing needs no fallback because the vector holds enum members, so it uses the standard codec
  // for such a list.
  template <class J>
  static J write(const std::vector<AccountManagementActionsSupported>& actions) {
    return record::Value<std::vector<AccountManagementActionsSupported>>::template write<J>(
        actions);
  }
};

// The OAuth 2.0 authorization server metadata a homeserver publishes for
// OIDC sign-in. TypeError or UriFormatException when a key is missing or
// malformed.
struct GetAuthMetadataResponse {
  using R = GetAuthMetadataResponse;

  // An absent list and an empty one are different values here; test the optional before reading
  // the actions.
  std::optional<std::vector<AccountManagementActionsSupported>> accountManagementActionsSupported{};
  std::optional<Uri> accountManagementUri{};
  Uri authorizationEndpoint{};
  std::vector<std::string> codeChallengeMethodsSupported{};
  // Optional, unlike the endpoints for authorization, registration, revocation and tokens, so
  // check it before starting a device sign-in.
  std::optional<Uri> deviceAuthorizationEndpoint{};
  std::vector<std::string> grantTypesSupported{};
  Uri issuer{};
  std::optional<std::vector<std::string>> promptValuesSupported{};
  Uri registrationEndpoint{};
  std::vector<std::string> responseModesSupported{};
  std::vector<std::string> responseTypesSupported{};
  Uri revocationEndpoint{};
  Uri tokenEndpoint{};

  // Whether a key is required must agree with its member's type: optional entries point at
  // std::optional members, required ones at plain members.
  static constexpr auto fields = record::fields(
      "GetAuthMetadataResponse",
      record::optional<ActionsOrProfile>("account_management_actions_supported",
                                         &R::accountManagementActionsSupported),
      record::optional("account_management_uri", &R::accountManagementUri),
      record::required("authorization_endpoint", &R::authorizationEndpoint),
      record::required("code_challenge_methods_supported", &R::codeChallengeMethodsSupported),
      record::optional("device_authorization_endpoint", &R::deviceAuthorizationEndpoint),
      record::required("grant_types_supported", &R::grantTypesSupported),
      record::required("issuer", &R::issuer),
      record::optional("prompt_values_supported", &R::promptValuesSupported),
      record::required("registration_endpoint", &R::registrationEndpoint),
      record::required("response_modes_supported", &R::responseModesSupported),
      record::required("response_types_supported", &R::responseTypesSupported),
      record::required("revocation_endpoint", &R::revocationEndpoint),
      record::required("token_endpoint", &R::tokenEndpoint));

  // Lists compare in order, so "a", "b" differs from "b", "a". Two answers that differ only in the
  // text of an unknown action compare equal, since both hold orgMatrixProfile.
  bool operator==(const GetAuthMetadataResponse&) const = default;
};

}  // namespace matrix
