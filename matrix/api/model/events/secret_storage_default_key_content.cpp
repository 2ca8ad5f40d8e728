/*
 * Reads which secret-storage key is the default by passing the event's content through the
 * struct's field table.
 */
#include "matrix/api/model/events/secret_storage_default_key_content.hpp"

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

SecretStorageDefaultKeyContent parsedSecretStorageDefaultKeyContent(const BasicEvent& event) {
  return record::read<SecretStorageDefaultKeyContent>(event.content);
}

}  // namespace matrix
