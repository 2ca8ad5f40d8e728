/*
 * Reads and writes one login flow while carrying undeclared keys through unchanged.
 */
#include "matrix/api/generated/model/login_flow.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

LoginFlow LoginFlow::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "LoginFlow");
  // A key read into its own member must also be listed in otherKeys, or it would be kept a second
  // time among the additional properties.
  return {
      .additionalProperties = read.otherKeys({"get_login_token", "type"}),
      .getLoginToken = read.optional<bool>("get_login_token"),
      .type = read.required<std::string>("type"),
  };
}

nlohmann::ordered_json LoginFlow::toJson() const {
  // Starting from the kept keys puts them first, and a declared key assigned later replaces a kept
  // one of the same name.
  nlohmann::ordered_json json = additionalProperties.is_object()
                                    ? additionalProperties
                                    : nlohmann::ordered_json::object();
  if (getLoginToken) json["get_login_token"] = *getLoginToken;
  json["type"] = type;
  return json;
}

}  // namespace matrix
