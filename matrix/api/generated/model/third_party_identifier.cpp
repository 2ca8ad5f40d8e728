#include "matrix/api/generated/model/third_party_identifier.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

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
  namespace reads = record_reads;
  constexpr std::string_view record = "ThirdPartyIdentifier";
  reads::object(json, record);
  const std::string medium = reads::requiredString(json, record, "medium");
  const auto member = thirdPartyIdentifierMediumFromString(medium);
  if (!member) reads::fail(record, "unknown medium \"" + medium + "\"");
  return {reads::requiredInteger(json, record, "added_at"),
          reads::requiredString(json, record, "address"), *member,
          reads::requiredInteger(json, record, "validated_at")};
}

nlohmann::ordered_json ThirdPartyIdentifier::toJson() const {
  return {{"added_at", addedAt},
          {"address", address},
          {"medium", wireName(medium)},
          {"validated_at", validatedAt}};
}

}  // namespace matrix
