#pragma once

#include <optional>
#include <string>

#include "matrix/api/model/events/passphrase_info.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

class BasicEvent;

// The description of one secret-storage key, stored in the account data
// "m.secret_storage.key.<key id>"; never fails to read.
struct SecretStorageKeyContent {
  std::optional<PassphraseInfo> passphrase;
  std::optional<std::string> iv;
  std::optional<std::string> mac;
  std::optional<std::string> algorithm;
  std::optional<std::string> name;

  static constexpr auto fields = record::fields(
      "SecretStorageKeyContent", record::lenient("passphrase", &SecretStorageKeyContent::passphrase),
      record::lenient("iv", &SecretStorageKeyContent::iv),
      record::lenient("mac", &SecretStorageKeyContent::mac),
      record::lenient("algorithm", &SecretStorageKeyContent::algorithm),
      record::lenient("name", &SecretStorageKeyContent::name));

  bool operator==(const SecretStorageKeyContent&) const = default;
};

// Reads the event's content; the event type is not looked at.
SecretStorageKeyContent parsedSecretStorageKeyContent(const BasicEvent& event);

}  // namespace matrix
