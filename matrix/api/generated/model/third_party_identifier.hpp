#pragma once

// Third-party identifiers (e-mail addresses and phone numbers) of the account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class ThirdPartyIdentifierMedium {
  email,   // "email"
  msisdn,  // "msisdn"
};

std::string_view wire(ThirdPartyIdentifierMedium medium);
// "ThirdPartyIdentifierMedium.email".
std::string toString(ThirdPartyIdentifierMedium medium);
template <>
std::optional<ThirdPartyIdentifierMedium> fromWire<ThirdPartyIdentifierMedium>(
    std::string_view text);

// Whether the server could unbind the identifier from an identity server.
enum class IdServerUnbindResult {
  noSupport,  // "no-support"
  success,    // "success"
};

std::string_view wire(IdServerUnbindResult result);
// "IdServerUnbindResult.noSupport".
std::string toString(IdServerUnbindResult result);
template <>
std::optional<IdServerUnbindResult> fromWire<IdServerUnbindResult>(std::string_view text);

// One identifier bound to the account.
struct ThirdPartyIdentifier {
  std::int64_t addedAt = 0;  // as the server gives it
  std::string address;
  ThirdPartyIdentifierMedium medium = ThirdPartyIdentifierMedium::email;
  std::int64_t validatedAt = 0;

  static constexpr auto fields = record::fields(
      "ThirdPartyIdentifier", record::required("added_at", &ThirdPartyIdentifier::addedAt),
      record::required("address", &ThirdPartyIdentifier::address),
      record::required("medium", &ThirdPartyIdentifier::medium),
      record::required("validated_at", &ThirdPartyIdentifier::validatedAt));

  bool operator==(const ThirdPartyIdentifier&) const = default;
};

}  // namespace matrix
