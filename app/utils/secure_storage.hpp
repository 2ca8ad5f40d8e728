#pragma once

#include <optional>
#include <string>

#include "engine/method_channel.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// The desktop keyring, reached through the secure-storage plug-in: text
// values under text keys. Failures of the keyring arrive as
// engine::ChannelException.
class SecureStorage {
 public:
  // On the process's plug-in channels.
  SecureStorage();
  explicit SecureStorage(engine::Messenger& messenger);

  async::Future<std::optional<std::string>> read(std::string key) const;
  // Writing nothing deletes the entry.
  async::Future<void> write(std::string key, std::optional<std::string> value) const;
  async::Future<void> deleteKey(std::string key) const;
  async::Future<bool> containsKey(std::string key) const;

 private:
  engine::MethodChannel channel_;
};

}  // namespace tandrel::app
