#pragma once

// What a native app tells an OIDC provider about itself when it registers
// (dynamic client registration), and what the provider answers.

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// Every URI is https, and the logo, terms and policy pages live on the host
// of `clientUri` or below it. checkRead() enforces both, after every read and
// before every registration.
struct OidcClientInformation {
  using R = OidcClientInformation;

  std::optional<std::string> clientName{};
  Uri clientUri{};
  std::optional<Uri> logoUri{};
  std::optional<Uri> tosUri{};
  std::optional<Uri> policyUri{};

  static constexpr auto fields = record::fields(
      "OidcClientInformation", record::optional("client_name", &R::clientName),
      record::required("client_uri", &R::clientUri), record::optional("logo_uri", &R::logoUri),
      record::optional("tos_uri", &R::tosUri), record::optional("policy_uri", &R::policyUri));

  // Exception "All the URIs MUST use the https scheme!" or "All the URIs
  // MUST use the `clientUri` as a common base!".
  void checkRead() const;

  bool operator==(const OidcClientInformation&) const = default;
};

// The registration answer: the client id, and the information as the
// provider registered it (so it must carry "client_uri" too).
struct OidcClientData : OidcClientInformation {
  std::string clientId{};
  std::optional<std::int64_t> clientIdIssuedAt{};

  static constexpr auto fields =
      record::extend(OidcClientInformation::fields, "OidcClientData",
                     record::required("client_id", &OidcClientData::clientId),
                     record::optional("client_id_issued_at", &OidcClientData::clientIdIssuedAt));

  bool operator==(const OidcClientData&) const = default;
};

}  // namespace matrix
