#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "matrix/api/model/events/passphrase_info.hpp"

namespace matrix {

class BasicEvent;

// The description of one secret-storage key, stored in the account data
// "m.secret_storage.key.<key id>".
struct SecretStorageKeyContent {
  std::optional<PassphraseInfo> passphrase;
  std::optional<std::string> iv;
  std::optional<std::string> mac;
  std::optional<std::string> algorithm;
  std::optional<std::string> name;

  static SecretStorageKeyContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// Reads the event's content; the event type is not looked at.
SecretStorageKeyContent parsedSecretStorageKeyContent(const BasicEvent& event);

}  // namespace matrix
