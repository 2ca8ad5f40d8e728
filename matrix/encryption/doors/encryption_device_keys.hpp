#pragma once

#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace matrix::encryption {

// The keys of other users' devices as the client tracks them, read as
// committed, and changed only through editDeviceKeysList. The client
// implements it.
class EncryptionDeviceKeys {
 public:
  virtual ~EncryptionDeviceKeys() = default;

  // Every known list by user id.
  virtual const std::map<std::string, DeviceKeysList>& userDeviceKeys() const = 0;
  // Completes once the lists have been read from the store.
  virtual tandrel::async::Future<void> deviceKeysLoaded() { co_return; }
  // Changes the user's list (a new, outdated one when there is none) and
  // stores it, in the running store transaction or one of its own; memory
  // holds it once that has committed. Edits of one transaction build on
  // each other.
  virtual tandrel::async::Future<void> editDeviceKeysList(
      std::string userId, std::function<void(DeviceKeysList&)> edit) = 0;
  // Once an answer's device-list changes have committed: the changed users
  // without a list become tracked; those who left are no longer tracked and
  // their lists leave memory (the stored ones stay).
  virtual void deviceListsChanged(const std::vector<std::string>& changedWithoutList,
                                  const std::vector<std::string>& left) = 0;
  // Fetches the outdated lists and those of `additionalUsers`, whatever
  // their state; memory holds them once stored. Never fails.
  virtual tandrel::async::Future<void> updateUserDeviceKeys(std::set<std::string> /*additionalUsers*/) {
    co_return;
  }
  // A decryption failure, for the client's encryption-error stream.
  virtual void reportEncryptionError(std::exception_ptr error) = 0;
};

// Whether the device is missing from its user's list or its keys are not
// signed up to the own verified master key: a device the account has not
// vouched for.
inline bool isUnknownSession(const EncryptionDeviceKeys& keys, const std::string& userId,
                             const std::string& deviceId) {
  const auto& lists = keys.userDeviceKeys();
  const auto own = lists.find(userId);
  if (own == lists.end()) return true;
  const auto device = own->second.deviceKeys.find(deviceId);
  return device == own->second.deviceKeys.end() || !device->second.hasValidSignatureChain(false);
}

}  // namespace matrix::encryption
