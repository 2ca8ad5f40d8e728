#include "matrix/api/generated/model/third_party_identifier.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

std::string_view wireName(ThirdPartyIdentifierMedium medium) {
  switch (medium) {
    case ThirdPartyIdentifierMedium::email:
      return "email";
    case ThirdPartyIdentifierMedium::msisdn:
      return "msisdn";
  }
  return "";
}

std::string toString(ThirdPartyIdentifierMedium medium) {
  return "ThirdPartyIdentifierMedium." + std::string(wireName(medium));
}

std::optional<ThirdPartyIdentifierMedium> thirdPartyIdentifierMediumFromString(
    std::string_view text) {
  for (auto medium : {ThirdPartyIdentifierMedium::email, ThirdPartyIdentifierMedium::msisdn}) {
    if (wireName(medium) == text) return medium;
  }
  return std::nullopt;
}

std::string_view wireName(IdServerUnbindResult result) {
  switch (result) {
    case IdServerUnbindResult::noSupport:
      return "no-support";
    case IdServerUnbindResult::success:
      return "success";
  }
  return "";
}

std::string toString(IdServerUnbindResult result) {
  return result == IdServerUnbindResult::noSupport ? "IdServerUnbindResult.noSupport"
                                                   : "IdServerUnbindResult.success";
}

std::optional<IdServerUnbindResult> idServerUnbindResultFromString(std::string_view text) {
  for (auto result : {IdServerUnbindResult::noSupport, IdServerUnbindResult::success}) {
    if (wireName(result) == text) return result;
  }
  return std::nullopt;
}

ThirdPartyIdentifier ThirdPartyIdentifier::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ThirdPartyIdentifier";
  const RecordReader read(json, record);
  const std::string medium = read.required<std::string>("medium");
  const auto member = thirdPartyIdentifierMediumFromString(medium);
  if (!member) read.fail("unknown medium \"" + medium + "\"");
  return {read.required<std::int64_t>("added_at"),
          read.required<std::string>("address"), *member,
          read.required<std::int64_t>("validated_at")};
}

nlohmann::ordered_json ThirdPartyIdentifier::toJson() const {
  return {{"added_at", addedAt},
          {"address", address},
          {"medium", wireName(medium)},
          {"validated_at", validatedAt}};
}

}  // namespace matrix
