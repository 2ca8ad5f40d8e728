/*
 * Builds a secret-storage key description from an event's content, driven by the struct's field
 * table.
 */
#include "matrix/api/model/events/secret_storage_key_content.hpp"

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

SecretStorageKeyContent parsedSecretStorageKeyContent(const BasicEvent& event) {
  return record::read<SecretStorageKeyContent>(event.content);
}

}  // namespace matrix
