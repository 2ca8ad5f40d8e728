/*
 * Writes a tag as one flat JSON object.
 */
#include "matrix/api/generated/model/tag.hpp"

namespace matrix {

nlohmann::ordered_json Tag::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Anything but an object adds no keys, since key() works only on an object's iterators.
  if (additionalProperties.is_object()) {
    for (auto it = additionalProperties.begin(); it != additionalProperties.end(); ++it) {
      json[it.key()] = it.value();
    }
  }
  if (order) json["order"] = *order;
  return json;
}

}  // namespace matrix
