#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

class BasicEvent;

// The content of "m.secret_storage.default_key".
struct SecretStorageDefaultKeyContent {
  std::optional<std::string> key;  // the id of the default key

  static SecretStorageDefaultKeyContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// Reads the event's content; the event type is not looked at.
SecretStorageDefaultKeyContent parsedSecretStorageDefaultKeyContent(const BasicEvent& event);

}  // namespace matrix
