// What the keys of users ask of the client that holds them.
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"

namespace matrix {

const DeviceKeysList* Client::deviceKeysListOf(const std::string& userId) const {
  const auto found = userDeviceKeys.find(userId);
  return found == userDeviceKeys.end() ? nullptr : &found->second;
}

tandrel::async::Future<void> Client::storeDeviceKeysList(const DeviceKeysList& list) {
  return encryptionStorage_->storeDeviceKeysList(list.userId, list.toJson());
}

}  // namespace matrix
