/*
 * Maps identifier media and unbind results to and from their wire texts. Each enum has one
 * constexpr table, which its wire, toString and fromWire all read, so the directions cannot drift
 * apart.
 */
#include "matrix/api/generated/model/third_party_identifier.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kMedium = wireEnum<ThirdPartyIdentifierMedium>(
    "ThirdPartyIdentifierMedium",
    {{ThirdPartyIdentifierMedium::email, "email"}, {ThirdPartyIdentifierMedium::msisdn, "msisdn"}});

// Only noSupport needs a third string: its wire text "no-support" differs from the name that
// toString shows, while "success" serves as both.
constexpr auto kUnbindResult = wireEnum<IdServerUnbindResult>(
    "IdServerUnbindResult", {{IdServerUnbindResult::noSupport, "no-support", "noSupport"},
                             {IdServerUnbindResult::success, "success"}});

}  // namespace

std::string_view wire(ThirdPartyIdentifierMedium medium) { return kMedium.wire(medium); }

std::string toString(ThirdPartyIdentifierMedium medium) { return kMedium.toString(medium); }

template <>
std::optional<ThirdPartyIdentifierMedium> fromWire<ThirdPartyIdentifierMedium>(
    std::string_view text) {
  return kMedium.fromWire(text);
}

std::string_view wire(IdServerUnbindResult result) { return kUnbindResult.wire(result); }

std::string toString(IdServerUnbindResult result) { return kUnbindResult.toString(result); }

// Takes the wire text, so "no-support" is found but the member name "noSupport" is not.
template <>
std::optional<IdServerUnbindResult> fromWire<IdServerUnbindResult>(std::string_view text) {
  return kUnbindResult.fromWire(text);
}

}  // namespace matrix
