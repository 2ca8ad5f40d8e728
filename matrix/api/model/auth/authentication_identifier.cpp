/*
 * Writes an identifier as the base's one-key object with the subclass's keys added behind it, so
 * "type" stays first in the ordered JSON.
 */
#include "matrix/api/model/auth/authentication_identifier.hpp"

namespace matrix {

nlohmann::ordered_json AuthenticationIdentifier::toJson() const { return {{"type", type}}; }

nlohmann::ordered_json AuthenticationUserIdentifier::toJson() const {
  auto json = AuthenticationIdentifier::toJson();
  json["user"] = user;
  return json;
}

nlohmann::ordered_json AuthenticationThirdPartyIdentifier::toJson() const {
  auto json = AuthenticationIdentifier::toJson();
  json["medium"] = medium;
  json["address"] = address;
  return json;
}

}  // namespace matrix
