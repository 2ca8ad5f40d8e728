#include "matrix/api/generated/model/third_party_identifier.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kMedium = wireEnum<ThirdPartyIdentifierMedium>(
    "ThirdPartyIdentifierMedium",
    {{ThirdPartyIdentifierMedium::email, "email"}, {ThirdPartyIdentifierMedium::msisdn, "msisdn"}});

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

template <>
std::optional<IdServerUnbindResult> fromWire<IdServerUnbindResult>(std::string_view text) {
  return kUnbindResult.fromWire(text);
}

ThirdPartyIdentifier ThirdPartyIdentifier::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ThirdPartyIdentifier";
  const RecordReader read(json, record);
  const std::string medium = read.required<std::string>("medium");
  const auto member = fromWire<ThirdPartyIdentifierMedium>(medium);
  if (!member) read.fail("unknown medium \"" + medium + "\"");
  return {read.required<std::int64_t>("added_at"),
          read.required<std::string>("address"), *member,
          read.required<std::int64_t>("validated_at")};
}

nlohmann::ordered_json ThirdPartyIdentifier::toJson() const {
  return {{"added_at", addedAt},
          {"address", address},
          {"medium", wire(medium)},
          {"validated_at", validatedAt}};
}

}  // namespace matrix
