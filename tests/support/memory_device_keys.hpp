#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "matrix/encryption/doors/encryption_device_keys.hpp"

namespace tandrel::testing {

// The tracked device keys of an encryption tested without a client: lists
// held in memory, changed at once, errors counted. Without an owner no new
// list is made.
class MemoryDeviceKeys : public matrix::encryption::EncryptionDeviceKeys {
 public:
  explicit MemoryDeviceKeys(matrix::DeviceKeysOwner* owner = nullptr) : owner_(owner) {}

  const std::map<std::string, matrix::DeviceKeysList>& userDeviceKeys() const override { return lists; }
  async::Future<void> editDeviceKeysList(std::string userId,
                                         std::function<void(matrix::DeviceKeysList&)> edit) override {
    auto found = lists.find(userId);
    if (found == lists.end()) {
      if (!owner_) co_return;
      found = lists.emplace(userId, matrix::DeviceKeysList(userId, *owner_)).first;
    }
    edit(found->second);
    co_return;
  }
  void deviceListsChanged(const std::vector<std::string>&, const std::vector<std::string>& left) override {
    for (const auto& userId : left) lists.erase(userId);
  }
  void reportEncryptionError(std::exception_ptr) override { ++errors; }

  std::map<std::string, matrix::DeviceKeysList> lists;
  int errors = 0;

 private:
  matrix::DeviceKeysOwner* owner_;
};

}  // namespace tandrel::testing
