/*
 * Builds each authentication stage by letting the base write its object first and then adding the
 * stage's own keys. The ordered JSON keeps insertion order, so "type" and "session" come out ahead
 * of them.
 */
#include "matrix/api/model/auth/authentication_data.hpp"

namespace matrix {

nlohmann::ordered_json AuthenticationData::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // An unset type or session leaves its key out instead of writing null.
  if (type) json["type"] = *type;
  if (session) json["session"] = *session;
  return json;
}

nlohmann::ordered_json AuthenticationPassword::toJson() const {
  auto json = AuthenticationData::toJson();
  json["password"] = password;
  json["identifier"] = identifier.toJson();
  return json;
}

nlohmann::ordered_json ThreepidCreds::toJson() const {
  return {{"sid", sid}, {"client_secret", clientSecret}};
}

nlohmann::ordered_json AuthenticationThreePidCreds::toJson() const {
  auto json = AuthenticationData::toJson();
  json["threepid_creds"] = threepidCreds.toJson();
  return json;
}

}  // namespace matrix
