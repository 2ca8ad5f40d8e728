/*
 * Converts a server's version answer between JSON and the typed struct; versions is required,
 * unstable_features optional.
 */
#include "matrix/api/generated/model/get_versions_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

GetVersionsResponse GetVersionsResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "GetVersionsResponse");
  return {
      .unstableFeatures = read.optionalMap<bool>("unstable_features"),
      .versions = read.requiredList<std::string>("versions"),
  };
}

nlohmann::ordered_json GetVersionsResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The std::map sorts by name, so features read as "b", "a" are written as "a", "b". An empty map
  // still writes the key.
  if (unstableFeatures) json["unstable_features"] = *unstableFeatures;
  json["versions"] = versions;
  return json;
}

}  // namespace matrix
