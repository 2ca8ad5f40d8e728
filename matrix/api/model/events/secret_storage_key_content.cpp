#include "matrix/api/model/events/secret_storage_key_content.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

SecretStorageKeyContent SecretStorageKeyContent::fromJson(const nlohmann::json& json) {
  SecretStorageKeyContent content;
  if (const auto* passphrase = tryGetMapRef<std::string, nlohmann::json>(json, "passphrase")) {
    content.passphrase = PassphraseInfo::fromJson(*passphrase);
  }
  content.iv = tryGet<std::string>(json, "iv");
  content.mac = tryGet<std::string>(json, "mac");
  content.algorithm = tryGet<std::string>(json, "algorithm");
  content.name = tryGet<std::string>(json, "name");
  return content;
}

nlohmann::json SecretStorageKeyContent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (passphrase) json["passphrase"] = passphrase->toJson();
  if (iv) json["iv"] = *iv;
  if (mac) json["mac"] = *mac;
  if (algorithm) json["algorithm"] = *algorithm;
  if (name) json["name"] = *name;
  return json;
}

SecretStorageKeyContent parsedSecretStorageKeyContent(const BasicEvent& event) {
  return SecretStorageKeyContent::fromJson(event.content);
}

}  // namespace matrix
