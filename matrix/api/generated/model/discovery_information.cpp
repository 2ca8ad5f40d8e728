/*
 * Converts the discovery record and its two nested server records between JSON and typed values.
 * The outer record delegates each nested object to that type's own function and carries undeclared
 * keys along, so reading and writing back keeps them.
 */
#include "matrix/api/generated/model/discovery_information.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

HomeserverInformation HomeserverInformation::fromJson(const nlohmann::json& json) {
  return {RecordReader(json, "HomeserverInformation").requiredUri("base_url")};
}

nlohmann::ordered_json HomeserverInformation::toJson() const {
  // The braced pair starting with a string makes nlohmann build an object with one key, not an
  // array.
  return {{"base_url", baseUrl.toString()}};
}

IdentityServerInformation IdentityServerInformation::fromJson(const nlohmann::json& json) {
  return {RecordReader(json, "IdentityServerInformation").requiredUri("base_url")};
}

nlohmann::ordered_json IdentityServerInformation::toJson() const {
  return {{"base_url", baseUrl.toString()}};
}

DiscoveryInformation DiscoveryInformation::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "DiscoveryInformation");
  // The keys excluded from otherKeys are those read into members below; a newly declared key must
  // join that list, or it would be held twice.
  return {
      .additionalProperties = read.otherKeys({"m.homeserver", "m.identity_server"}),
      .mHomeserver = read.requiredRecord("m.homeserver", HomeserverInformation::fromJson),
      .mIdentityServer =
          read.optionalRecord("m.identity_server", IdentityServerInformation::fromJson),
  };
}

nlohmann::ordered_json DiscoveryInformation::toJson() const {
  // Starting from the kept keys puts them first in the output. A value that is not an object, such
  // as an array, is replaced by an empty object, since indexing an array by key throws.
  nlohmann::ordered_json json = additionalProperties.is_object()
                                    ? additionalProperties
                                    : nlohmann::ordered_json::object();
  // Written after the copy, so the member wins over a kept key of the same name.
  json["m.homeserver"] = mHomeserver.toJson();
  if (mIdentityServer) json["m.identity_server"] = mIdentityServer->toJson();
  return json;
}

}  // namespace matrix
