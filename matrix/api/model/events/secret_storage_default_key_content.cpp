#include "matrix/api/model/events/secret_storage_default_key_content.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

SecretStorageDefaultKeyContent SecretStorageDefaultKeyContent::fromJson(
    const nlohmann::json& json) {
  return {tryGet<std::string>(json, "key", TryGet::required)};
}

nlohmann::json SecretStorageDefaultKeyContent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (key) json["key"] = *key;
  return json;
}

SecretStorageDefaultKeyContent parsedSecretStorageDefaultKeyContent(const BasicEvent& event) {
  return SecretStorageDefaultKeyContent::fromJson(event.content);
}

}  // namespace matrix
