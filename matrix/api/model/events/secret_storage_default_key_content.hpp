#pragma once

#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

class BasicEvent;

// The content of "m.secret_storage.default_key"; never fails to read.
struct SecretStorageDefaultKeyContent {
  std::optional<std::string> key;  // the id of the default key

  static constexpr auto fields = record::fields(
      "SecretStorageDefaultKeyContent",
      record::expected("key", &SecretStorageDefaultKeyContent::key));

  bool operator==(const SecretStorageDefaultKeyContent&) const = default;
};

// Reads the event's content; the event type is not looked at.
SecretStorageDefaultKeyContent parsedSecretStorageDefaultKeyContent(const BasicEvent& event);

}  // namespace matrix
